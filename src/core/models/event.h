#pragma once

// The 28 task events. Every change to a task is one Event; its JSON form (a flat object whose
// "type" holds the case's wire name) is a line of the ledger's day files and the payload the
// server keeps with each stored event.
//
// Build a case directly and wrap it:   Event e = Event::TaskBlocked{id, "waiting on CI", now};
// Switch over it with std::visit(visitor, e.value()) or e.getIf<Event::TaskBlocked>().
//
// JSON: Event::decode / encode work with the record coding of platform/json (so
// platform::json::decode<Event>(text) and platform::json::encode(e, options) work too);
// core/models/event_json.h has the text and boost::json::value entries.

#include "core/models/priority.h"
#include "core/models/project.h"
#include "core/models/task_execution_source.h"
#include "core/models/task_id.h"
#include "core/models/task_link_type.h"
#include "core/models/task_state.h"
#include "core/models/task_type.h"
#include "core/models/work_log_entry.h"
#include "platform/json/codec_fwd.h"
#include "platform/time/timestamp.h"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace vorantide::core {

class Event {
public:
  using Timestamp = platform::time::Timestamp;

  // Every case: taskID first, timestamp last, the case's own fields between, in wire order.
  // The defaults of TaskCreated are those a task_created object without the key decodes to.
  struct TaskCreated {
    static constexpr std::string_view wireName = "task_created";
    TaskID taskID;
    std::string title;
    std::string body;
    std::optional<std::string> originalBody; // written as the body when absent
    std::string source;
    TaskType taskType = TaskType::task;
    Priority priority = Priority::p2;
    std::string project = std::string(Project::legacyTaskProjectID);
    bool isAutoExecutable = false;
    std::optional<TaskExecutionSource> executionSource;
    std::optional<std::string> creator;
    std::optional<std::string> assignee;
    Timestamp timestamp;
    friend bool operator==(const TaskCreated&, const TaskCreated&) = default;
  };
  struct TaskQueued {
    static constexpr std::string_view wireName = "task_queued";
    TaskID taskID;
    Timestamp timestamp;
    friend bool operator==(const TaskQueued&, const TaskQueued&) = default;
  };
  struct TaskStarted {
    static constexpr std::string_view wireName = "task_started";
    TaskID taskID;
    Timestamp timestamp;
    friend bool operator==(const TaskStarted&, const TaskStarted&) = default;
  };
  struct TaskWaitingForConfirmation {
    static constexpr std::string_view wireName = "task_waiting_for_confirmation";
    TaskID taskID;
    std::string plan;
    std::vector<std::string> changes;
    Timestamp timestamp;
    friend bool operator==(const TaskWaitingForConfirmation&, const TaskWaitingForConfirmation&) = default;
  };
  struct ConfirmationApproved {
    static constexpr std::string_view wireName = "confirmation_approved";
    TaskID taskID;
    Timestamp timestamp;
    friend bool operator==(const ConfirmationApproved&, const ConfirmationApproved&) = default;
  };
  struct ConfirmationRejected {
    static constexpr std::string_view wireName = "confirmation_rejected";
    TaskID taskID;
    std::string reason;
    Timestamp timestamp;
    friend bool operator==(const ConfirmationRejected&, const ConfirmationRejected&) = default;
  };
  struct TaskContinuing {
    static constexpr std::string_view wireName = "task_continuing";
    TaskID taskID;
    Timestamp timestamp;
    friend bool operator==(const TaskContinuing&, const TaskContinuing&) = default;
  };
  struct TaskPRReady {
    static constexpr std::string_view wireName = "task_pr_ready";
    TaskID taskID;
    std::string prURL;
    Timestamp timestamp;
    friend bool operator==(const TaskPRReady&, const TaskPRReady&) = default;
  };
  struct TaskCompleted {
    static constexpr std::string_view wireName = "task_completed";
    TaskID taskID;
    std::string outcome;
    Timestamp timestamp;
    friend bool operator==(const TaskCompleted&, const TaskCompleted&) = default;
  };
  struct TaskBlocked {
    static constexpr std::string_view wireName = "task_blocked";
    TaskID taskID;
    std::string reason;
    Timestamp timestamp;
    friend bool operator==(const TaskBlocked&, const TaskBlocked&) = default;
  };
  struct TaskPaused {
    static constexpr std::string_view wireName = "task_paused";
    TaskID taskID;
    std::string reason;
    Timestamp timestamp;
    friend bool operator==(const TaskPaused&, const TaskPaused&) = default;
  };
  struct TaskRejected {
    static constexpr std::string_view wireName = "task_rejected";
    TaskID taskID;
    std::string reason;
    Timestamp timestamp;
    friend bool operator==(const TaskRejected&, const TaskRejected&) = default;
  };
  struct TaskReopened {
    static constexpr std::string_view wireName = "task_reopened";
    TaskID taskID;
    std::string reason;
    Timestamp timestamp;
    friend bool operator==(const TaskReopened&, const TaskReopened&) = default;
  };
  struct TaskReset {
    static constexpr std::string_view wireName = "task_reset";
    TaskID taskID;
    Timestamp timestamp;
    friend bool operator==(const TaskReset&, const TaskReset&) = default;
  };
  struct TaskAbandoned {
    static constexpr std::string_view wireName = "task_abandoned";
    TaskID taskID;
    std::string reason;
    Timestamp timestamp;
    friend bool operator==(const TaskAbandoned&, const TaskAbandoned&) = default;
  };
  struct TaskPriorityUpdated {
    static constexpr std::string_view wireName = "task_priority_updated";
    TaskID taskID;
    Priority priority;
    Timestamp timestamp;
    friend bool operator==(const TaskPriorityUpdated&, const TaskPriorityUpdated&) = default;
  };
  struct TaskProjectUpdated {
    static constexpr std::string_view wireName = "task_project_updated";
    TaskID taskID;
    std::string project;
    Timestamp timestamp;
    friend bool operator==(const TaskProjectUpdated&, const TaskProjectUpdated&) = default;
  };
  struct TaskStateUpdated {
    static constexpr std::string_view wireName = "task_state_updated";
    TaskID taskID;
    TaskState state;
    Timestamp timestamp;
    friend bool operator==(const TaskStateUpdated&, const TaskStateUpdated&) = default;
  };
  struct TaskBodyUpdated {
    static constexpr std::string_view wireName = "task_body_updated";
    TaskID taskID;
    std::string body;
    Timestamp timestamp;
    friend bool operator==(const TaskBodyUpdated&, const TaskBodyUpdated&) = default;
  };
  struct TaskSessionLinked {
    static constexpr std::string_view wireName = "task_session_linked";
    TaskID taskID;
    std::string sessionID;
    Timestamp timestamp;
    friend bool operator==(const TaskSessionLinked&, const TaskSessionLinked&) = default;
  };
  struct TodayTagSet {
    static constexpr std::string_view wireName = "today_tag_set";
    TaskID taskID;
    Timestamp timestamp;
    friend bool operator==(const TodayTagSet&, const TodayTagSet&) = default;
  };
  struct TodayTagCleared {
    static constexpr std::string_view wireName = "today_tag_cleared";
    TaskID taskID;
    Timestamp timestamp;
    friend bool operator==(const TodayTagCleared&, const TodayTagCleared&) = default;
  };
  struct TaskLinked {
    static constexpr std::string_view wireName = "task_linked";
    TaskID taskID;
    TaskLinkType relation;
    TaskID linkedTaskID;
    Timestamp timestamp;
    friend bool operator==(const TaskLinked&, const TaskLinked&) = default;
  };
  struct TaskUnlinked {
    static constexpr std::string_view wireName = "task_unlinked";
    TaskID taskID;
    TaskLinkType relation;
    TaskID linkedTaskID;
    Timestamp timestamp;
    friend bool operator==(const TaskUnlinked&, const TaskUnlinked&) = default;
  };
  struct WorkLogRecorded {
    static constexpr std::string_view wireName = "work_log_recorded";
    TaskID taskID;
    WorkLogEntry entry;
    Timestamp timestamp;
    friend bool operator==(const WorkLogRecorded&, const WorkLogRecorded&) = default;
  };
  struct TaskCreatorUpdated {
    static constexpr std::string_view wireName = "task_creator_updated";
    TaskID taskID;
    std::optional<std::string> creator; // none clears the creator
    Timestamp timestamp;
    friend bool operator==(const TaskCreatorUpdated&, const TaskCreatorUpdated&) = default;
  };
  struct TaskAssigneeUpdated {
    static constexpr std::string_view wireName = "task_assignee_updated";
    TaskID taskID;
    std::optional<std::string> assignee; // none clears the assignee
    Timestamp timestamp;
    friend bool operator==(const TaskAssigneeUpdated&, const TaskAssigneeUpdated&) = default;
  };
  struct TaskAutoExecutableUpdated {
    static constexpr std::string_view wireName = "task_auto_executable_updated";
    TaskID taskID;
    bool isAutoExecutable = false;
    Timestamp timestamp;
    friend bool operator==(const TaskAutoExecutableUpdated&, const TaskAutoExecutableUpdated&) = default;
  };

  // In declaration order: value().index() is the case's position in the list of events.
  using Case =
      std::variant<TaskCreated, TaskQueued, TaskStarted, TaskWaitingForConfirmation, ConfirmationApproved,
                   ConfirmationRejected, TaskContinuing, TaskPRReady, TaskCompleted, TaskBlocked, TaskPaused,
                   TaskRejected, TaskReopened, TaskReset, TaskAbandoned, TaskPriorityUpdated, TaskProjectUpdated,
                   TaskStateUpdated, TaskBodyUpdated, TaskSessionLinked, TodayTagSet, TodayTagCleared, TaskLinked,
                   TaskUnlinked, WorkLogRecorded, TaskCreatorUpdated, TaskAssigneeUpdated, TaskAutoExecutableUpdated>;

  template <class C>
  requires std::is_constructible_v<Case, C&&> &&(!std::is_same_v<std::remove_cvref_t<C>, Event>)Event(C&& c)
      : value_(std::forward<C>(c)) {}

  const Case& value() const { return value_; }
  Case& value() { return value_; }

  template <class C>
  const C* getIf() const {
    return std::get_if<C>(&value_);
  }
  template <class C>
  bool is() const {
    return std::holds_alternative<C>(value_);
  }

  const TaskID& taskID() const;
  Timestamp timestamp() const;
  // The snake-case event name, the value of the JSON key "type".
  std::string_view wireName() const;

  // The wire names of all 28 cases, in declaration order.
  static const std::vector<std::string_view>& allWireNames();

  // Reads "type", "taskID", "timestamp", then the case's keys; unknown keys are ignored. Throws
  // platform::json::DecodingError (an unknown "type" or enumeration value is dataCorrupted) or
  // TaskIDError for a malformed "taskID" or "linkedTaskID".
  static Event decode(const platform::json::ObjectReader& in);
  // Writes "type", "taskID", the case's fields, "timestamp", in this order; absent optionals are
  // left out, never null.
  void encode(platform::json::ObjectWriter& out) const;

  friend bool operator==(const Event&, const Event&) = default;

private:
  Case value_;
};

} // namespace vorantide::core
