#include "core/services/vorantide_service.h"

namespace vorantide::core {

namespace {

using platform::time::Timestamp;

constexpr const char* kSelfLinkMessage = "A task cannot depend on itself";

} // namespace

void VorantideService::validateLink(const TaskID& taskID, TaskLinkType relation, const TaskID& linkedTaskID) const {
  if (taskID == linkedTaskID) throw ServiceError::invalidTaskLink(kSelfLinkMessage);
  // The waiting task is looked up first, then the one it waits for.
  if (relation == TaskLinkType::blockedBy) {
    validateTasksExist({taskID, linkedTaskID});
  } else {
    validateTasksExist({linkedTaskID, taskID});
  }
}

void VorantideService::linkTasks(const TaskID& taskID, TaskLinkType relation, const TaskID& linkedTaskID) const {
  validateLink(taskID, relation, linkedTaskID);
  record([&](Timestamp t) { return std::vector<Event>{Event::TaskLinked{taskID, relation, linkedTaskID, t}}; });
}

void VorantideService::unlinkTasks(const TaskID& taskID, TaskLinkType relation, const TaskID& linkedTaskID) const {
  validateLink(taskID, relation, linkedTaskID);
  record([&](Timestamp t) { return std::vector<Event>{Event::TaskUnlinked{taskID, relation, linkedTaskID, t}}; });
}

void VorantideService::submitForConfirmation(const TaskID& taskID, const std::string& plan,
                                             const std::vector<std::string>& changes) const {
  // The plan's confirmation row refers to the task: for an unknown task the event could never be
  // applied, and every later rebuild would stop at its line.
  requireTask(taskID);
  record([&](Timestamp t) { return std::vector<Event>{Event::TaskWaitingForConfirmation{taskID, plan, changes, t}}; });
}

void VorantideService::approveConfirmation(const TaskID& taskID) const {
  record([&](Timestamp t) { return std::vector<Event>{Event::ConfirmationApproved{taskID, t}}; });
}

void VorantideService::rejectConfirmation(const TaskID& taskID, const std::string& reason) const {
  record([&](Timestamp t) { return std::vector<Event>{Event::ConfirmationRejected{taskID, reason, t}}; });
}

std::optional<TaskRow> VorantideService::completeTask(const TaskID& taskID, const std::string& outcome) const {
  std::optional<TaskRow> row;
  underLock([&] {
    appendAndApply(Event::TaskCompleted{taskID, outcome, now()});
    // Read while the lock is still held: the row as this completion left it.
    row = queries_.get(taskID);
  });
  return row;
}

void VorantideService::abandonTask(const TaskID& taskID, const std::string& reason) const {
  record([&](Timestamp t) { return std::vector<Event>{Event::TaskAbandoned{taskID, reason, t}}; });
}

void VorantideService::blockTask(const TaskID& taskID, const std::string& reason) const {
  record([&](Timestamp t) { return std::vector<Event>{Event::TaskBlocked{taskID, reason, t}}; });
}

void VorantideService::pauseTask(const TaskID& taskID, const std::string& reason) const {
  record([&](Timestamp t) { return std::vector<Event>{Event::TaskPaused{taskID, reason, t}}; });
}

void VorantideService::resetTask(const TaskID& taskID) const {
  record([&](Timestamp t) { return std::vector<Event>{Event::TaskReset{taskID, t}}; });
}

void VorantideService::setTodayTag(const TaskID& taskID) const {
  record([&](Timestamp t) { return std::vector<Event>{Event::TodayTagSet{taskID, t}}; });
}

void VorantideService::clearTodayTag(const TaskID& taskID) const {
  record([&](Timestamp t) { return std::vector<Event>{Event::TodayTagCleared{taskID, t}}; });
}

void VorantideService::updateTaskPriority(const TaskID& taskID, Priority priority) const {
  record([&](Timestamp t) { return std::vector<Event>{Event::TaskPriorityUpdated{taskID, priority, t}}; });
}

void VorantideService::updateTaskState(const TaskID& taskID, TaskState state) const {
  record([&](Timestamp t) { return std::vector<Event>{Event::TaskStateUpdated{taskID, state, t}}; });
}

void VorantideService::updateTaskProject(const TaskID& taskID, const std::string& project) const {
  record([&](Timestamp t) { return std::vector<Event>{Event::TaskProjectUpdated{taskID, project, t}}; });
}

void VorantideService::updateTaskBody(const TaskID& taskID, const std::string& body) const {
  record([&](Timestamp t) { return std::vector<Event>{Event::TaskBodyUpdated{taskID, body, t}}; });
}

void VorantideService::updateTaskCreator(const TaskID& taskID, const std::optional<std::string>& creator) const {
  record([&](Timestamp t) { return std::vector<Event>{Event::TaskCreatorUpdated{taskID, creator, t}}; });
}

void VorantideService::updateTaskAssignee(const TaskID& taskID, const std::optional<std::string>& assignee) const {
  record([&](Timestamp t) { return std::vector<Event>{Event::TaskAssigneeUpdated{taskID, assignee, t}}; });
}

void VorantideService::recordWorkLog(const TaskID& taskID, const WorkLogEntry& entry) const {
  // As for a plan: the work-log row refers to the task.
  requireTask(taskID);
  record([&](Timestamp t) { return std::vector<Event>{Event::WorkLogRecorded{taskID, entry, t}}; });
}

void VorantideService::startTask(const TaskID& taskID) const {
  auto blockers = queries_.unresolvedBlockers(taskID);
  if (!blockers.empty()) {
    std::vector<std::string> ids;
    ids.reserve(blockers.size());
    for (const auto& blocker : blockers) ids.push_back(blocker.id);
    throw ServiceError::unresolvedBlockers(taskID.rawValue(), std::move(ids));
  }
  record([&](Timestamp t) { return std::vector<Event>{Event::TaskQueued{taskID, t}, Event::TaskStarted{taskID, t}}; });
}

void VorantideService::linkSession(const TaskID& taskID, const std::string& sessionID) const {
  // Deliberately without the lock: a session is linked while some other holder may have the
  // ledger locked. The append is one whole-line write that cannot tear another's line, and it
  // takes turns with the holder's take-back of a refused line through the day file's own lock,
  // so it is never cut away with that line (EventLog::retract).
  appendAndApply(Event::TaskSessionLinked{taskID, sessionID, now()});
}

} // namespace vorantide::core
