/*
 * Translates ledger events into SQL on the projection. Reducer::apply either opens a write or uses
 * the caller's, and std::visit hands the event to the Applier overload for its type. Events that
 * only change a task's state share one update; the others insert, update or delete rows of their
 * own. Results build on the rows already there, so events must be applied in ledger order: an
 * answer to a confirmation, for instance, lands on whichever plan is newest at that moment. Row
 * counts are not looked at, so a plain update for an unknown task changes nothing and raises no
 * error.
 */
#include "core/projection/reducer.h"

#include "core/projection/confirmation_row.h"
#include "core/projection/task_link_row.h"
#include "core/projection/task_row.h"
#include "core/projection/work_log_row.h"
#include "platform/json/codec.h"
#include "platform/text/unicode.h"

#include <string>
#include <utility>
#include <variant>

namespace vorantide::core {

namespace {

using platform::sqlite::Connection;
using platform::time::Timestamp;

constexpr const char* kUpdateTaskState = "UPDATE tasks SET state = ?, updated_at = ? WHERE id = ?";
// Ties on created_at (a rebuilt projection holds whole seconds only) go to the plan inserted last.
constexpr const char* kApproveNewestConfirmation =
    "UPDATE confirmations SET status = ?, resolved_at = ? WHERE task_id = ? AND id = "
    "(SELECT id FROM confirmations WHERE task_id = ? ORDER BY created_at DESC, id DESC LIMIT 1)";
constexpr const char* kRejectNewestConfirmation =
    "UPDATE confirmations SET status = ?, rejection_reason = ?, resolved_at = ? WHERE task_id = ? AND id = "
    "(SELECT id FROM confirmations WHERE task_id = ? ORDER BY created_at DESC, id DESC LIMIT 1)";
constexpr const char* kUpdatePriority = "UPDATE tasks SET priority = ?, updated_at = ? WHERE id = ?";
constexpr const char* kUpdateProject = "UPDATE tasks SET project = ?, updated_at = ? WHERE id = ?";
constexpr const char* kUpdateBody = "UPDATE tasks SET body = ?, updated_at = ? WHERE id = ?";
constexpr const char* kUpdateSession = "UPDATE tasks SET session_id = ?, updated_at = ? WHERE id = ?";
constexpr const char* kSetTodayTag = "UPDATE tasks SET is_today_must_finish = 1, updated_at = ? WHERE id = ?";
constexpr const char* kClearTodayTag = "UPDATE tasks SET is_today_must_finish = 0, updated_at = ? WHERE id = ?";
constexpr const char* kDeleteLink = "DELETE FROM task_links WHERE task_id = ? AND relation = ? AND linked_task_id = ?";
// Used where an event adds a row to another table but should still count as a change of the task.
constexpr const char* kTouchTask = "UPDATE tasks SET updated_at = ? WHERE id = ?";
constexpr const char* kUpdateCreator = "UPDATE tasks SET creator = ?, updated_at = ? WHERE id = ?";
constexpr const char* kUpdateAssignee = "UPDATE tasks SET assignee = ?, updated_at = ? WHERE id = ?";
constexpr const char* kUpdateAutoExecutable = "UPDATE tasks SET is_auto_executable = ?, updated_at = ? WHERE id = ?";

// The one relation name written to and deleted from `task_links`; links already stored are found
// by this exact text, so changing it would orphan them.
constexpr std::string_view kBlockedBy = "blockedBy";

void updateTaskState(Connection& db, const std::string& taskID, std::string_view state, Timestamp timestamp) {
  db.execute(kUpdateTaskState, {state, timestamp, taskID});
}

// Links are kept only in the blocked-by direction: "A blocks B" is stored as "B blockedBy A".
std::pair<std::string, std::string> storedPair(const TaskID& taskID, TaskLinkType relation, const TaskID& linked) {
  // With task A, relation blocks and linked task B this gives {B, A}: the waiting task first, its
  // blocker second. "B blockedBy A" gives the same pair, so either wording reaches the same row.
  if (relation == TaskLinkType::blocks) return {linked.rawValue(), taskID.rawValue()};
  return {taskID.rawValue(), linked.rawValue()};
}

// The visitor over the event variant. std::visit needs a callable overload for every alternative,
// so a new event type does not compile until it is handled here. It borrows the connection and
// must not outlive the caller's write.
struct Applier {
  Connection& db;

  // Every task starts as captured. When the event carries no original body, the body stands in for
  // it, and both times start equal to the event's. Applying the same event twice fails on the
  // primary key, as this is a plain insert.
  void operator()(const Event::TaskCreated& e) const {
    TaskRow{
        .id = e.taskID.rawValue(),
        .title = e.title,
        .body = e.body,
        .originalBody = e.originalBody.value_or(e.body),
        .source = e.source,
        .type = std::string(rawValue(e.taskType)),
        .project = e.project,
        .state = std::string(rawValue(TaskState::captured)),
        .priority = rawValue(e.priority),
        .isTodayMustFinish = false,
        .isAutoExecutable = e.isAutoExecutable,
        .executionSource = e.executionSource ? std::optional<std::string>(rawValue(*e.executionSource)) : std::nullopt,
        .creator = e.creator,
        .assignee = e.assignee,
        .createdAt = e.timestamp,
        .updatedAt = e.timestamp,
    }
        .insert(db);
  }
  void operator()(const Event::TaskQueued& e) const { state(e, TaskState::queued); }
  void operator()(const Event::TaskStarted& e) const { state(e, TaskState::running); }
  // Does two things: moves the task and adds a pending plan. For a task without a row the update
  // does nothing, but the insert then breaks the foreign key, so the event fails as a whole when
  // applied in its own write.
  void operator()(const Event::TaskWaitingForConfirmation& e) const {
    state(e, TaskState::waitingForConfirmation);
    std::string changes = platform::json::encode(e.changes);
    // The column is NOT NULL and holds a JSON array, so text that is not valid UTF-8 is replaced
    // by an empty array; the plan itself is still recorded.
    if (!platform::text::isValidUTF8(changes)) changes = "[]";
    ConfirmationRow{.taskId = e.taskID.rawValue(),
                    .plan = e.plan,
                    .changes = std::move(changes),
                    .status = "pending",
                    .createdAt = e.timestamp}
        .insert(db);
  }
  // The id is bound twice, for the outer condition and for the subquery. Without any plan the
  // subquery gives NULL and no row changes. The task's own state stays as it is; moving it on
  // takes a state event.
  void operator()(const Event::ConfirmationApproved& e) const {
    const std::string& id = e.taskID.rawValue();
    db.execute(kApproveNewestConfirmation, {"approved", e.timestamp, id, id});
  }
  // Picks its row as the approval does; the reason is bound before the time because the SET clause
  // names them in that order.
  void operator()(const Event::ConfirmationRejected& e) const {
    const std::string& id = e.taskID.rawValue();
    db.execute(kRejectNewestConfirmation, {"rejected", e.reason, e.timestamp, id, id});
  }
  void operator()(const Event::TaskContinuing& e) const { state(e, TaskState::continuing); }
  void operator()(const Event::TaskPRReady& e) const { state(e, TaskState::prReady); }
  void operator()(const Event::TaskCompleted& e) const { state(e, TaskState::done); }
  void operator()(const Event::TaskBlocked& e) const { state(e, TaskState::blocked); }
  void operator()(const Event::TaskPaused& e) const { state(e, TaskState::paused); }
  void operator()(const Event::TaskRejected& e) const { state(e, TaskState::rejected); }
  void operator()(const Event::TaskReopened& e) const { state(e, TaskState::reopened); }
  // Goes back to the initial state only; the session, today tag, links and confirmations all stay.
  void operator()(const Event::TaskReset& e) const { state(e, TaskState::captured); }
  void operator()(const Event::TaskAbandoned& e) const { state(e, TaskState::abandoned); }
  void operator()(const Event::TaskPriorityUpdated& e) const {
    db.execute(kUpdatePriority, {rawValue(e.priority), e.timestamp, e.taskID.rawValue()});
  }
  void operator()(const Event::TaskProjectUpdated& e) const {
    db.execute(kUpdateProject, {e.project, e.timestamp, e.taskID.rawValue()});
  }
  // The target comes from the event and is stored without asking canTransition, so replaying gives
  // the recorded result even if the transition rules change later.
  void operator()(const Event::TaskStateUpdated& e) const { state(e, e.state); }
  // Leaves original_body alone, so the text from the task's creation survives edits.
  void operator()(const Event::TaskBodyUpdated& e) const {
    db.execute(kUpdateBody, {e.body, e.timestamp, e.taskID.rawValue()});
  }
  void operator()(const Event::TaskSessionLinked& e) const {
    db.execute(kUpdateSession, {e.sessionID, e.timestamp, e.taskID.rawValue()});
  }
  void operator()(const Event::TodayTagSet& e) const { db.execute(kSetTodayTag, {e.timestamp, e.taskID.rawValue()}); }
  void operator()(const Event::TodayTagCleared& e) const {
    db.execute(kClearTodayTag, {e.timestamp, e.taskID.rawValue()});
  }
  // Only the link row is written: neither task's updated_at moves.
  void operator()(const Event::TaskLinked& e) const {
    auto [waiting, blocker] = storedPair(e.taskID, e.relation, e.linkedTaskID);
    TaskLinkRow{.taskId = waiting,
                .relation = std::string(kBlockedBy),
                .linkedTaskId = blocker,
                .createdAt = e.timestamp}
        .save(db);
  }
  // Turned round just as when linking, so "A blocks B" can be removed as "B blockedBy A". Removing
  // a link that does not exist is no error.
  void operator()(const Event::TaskUnlinked& e) const {
    auto [waiting, blocker] = storedPair(e.taskID, e.relation, e.linkedTaskID);
    db.execute(kDeleteLink, {waiting, kBlockedBy, blocker});
  }
  void operator()(const Event::WorkLogRecorded& e) const {
    std::optional<std::string> gitStats;
    if (e.entry.gitStats) {
      gitStats = platform::json::encode(*e.entry.gitStats);
      // Unlike the changes of a plan, this column may be NULL, so unusable statistics are dropped
      // while the summary is kept.
      if (!platform::text::isValidUTF8(*gitStats)) gitStats.reset();
    }
    WorkLogRow{.taskId = e.taskID.rawValue(),
               .timestamp = e.entry.timestamp,
               .summary = e.entry.summary,
               .gitStats = std::move(gitStats)}
        .insert(db);
    // The log row carries the entry's own time, but the task is stamped with the event's, and the
    // two may differ.
    db.execute(kTouchTask, {e.timestamp, e.taskID.rawValue()});
  }
  void operator()(const Event::TaskCreatorUpdated& e) const {
    db.execute(kUpdateCreator, {e.creator, e.timestamp, e.taskID.rawValue()});
  }
  void operator()(const Event::TaskAssigneeUpdated& e) const {
    db.execute(kUpdateAssignee, {e.assignee, e.timestamp, e.taskID.rawValue()});
  }
  void operator()(const Event::TaskAutoExecutableUpdated& e) const {
    db.execute(kUpdateAutoExecutable, {e.isAutoExecutable, e.timestamp, e.taskID.rawValue()});
  }

  // Works for any event type with a taskID and a timestamp, so the overloads above need to name
  // only the target state.
  template <class E>
  void state(const E& e, TaskState to) const {
    updateTaskState(db, e.taskID.rawValue(), rawValue(to), e.timestamp);
  }
};

} // namespace

void Reducer::apply(const Event& event) {
  // One write around the whole event keeps multi-statement events, such as a plan submission, from
  // being half applied.
  database_.write([&](Connection& db) { apply(event, db); });
}

void Reducer::apply(const Event& event, Connection& db) { std::visit(Applier{db}, event.value()); }

} // namespace vorantide::core
