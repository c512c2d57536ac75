#pragma once

// The facade that local tools call to work on a ledger. Every change becomes an Event that is
// appended to the ledger's day file first and applied to the SQLite projection second, both
// while the ledger's lock file is held; reads go to the projection only and take no lock.
//
// A service is a value: copies share the one projection database and the one session adapter.
// It has no threads and holds no in-process lock. Writers of one ledger, in this process or
// others, take turns through the lock file alone, and a writer that finds it held fails at once
// with LockError instead of waiting.
//
// Failures propagate unchanged: ServiceError, LedgerError, LockError, TaskIDError,
// platform::sqlite::DatabaseError, platform::json::DecodingError, filesystem_error. The service
// logs and prints nothing.

#include "core/ledger/event_log.h"
#include "core/ledger/ledger_config.h"
#include "core/ledger/lock_file.h"
#include "core/models/event.h"
#include "core/models/priority.h"
#include "core/models/project.h"
#include "core/models/project_config_store.h"
#include "core/models/task_execution_source.h"
#include "core/models/task_id.h"
#include "core/models/task_link_context.h"
#include "core/models/task_link_type.h"
#include "core/models/task_state.h"
#include "core/models/task_type.h"
#include "core/models/work_log_entry.h"
#include "core/projection/daily_stat.h"
#include "core/projection/database.h"
#include "core/projection/reducer.h"
#include "core/projection/stats_queries.h"
#include "core/projection/task_queries.h"
#include "core/projection/task_row.h"
#include "core/services/service_error.h"
#include "core/session/agent_session_adapter.h"
#include "platform/time/timestamp.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorantide::core {

class VorantideService {
public:
  using Clock = std::function<platform::time::Timestamp()>;

  // Tasks that may run at once; schedule() fills only the slots that running tasks leave free.
  static constexpr std::int64_t kAgentSlots = 3;

  // A service over the ledger rooted at `dataDirectory`. Creates "<dataDirectory>/.vorantide"
  // and opens (migrating) "projection.db" in it. The project list lives in `projectConfigDir`
  // when given, else in that state directory. Project resolution treats the process's working
  // directory as the current path; scheduling uses a new StubSessionAdapter.
  static VorantideService initialize(const std::filesystem::path& dataDirectory,
                                     const std::optional<std::filesystem::path>& projectConfigDir);

  // A service over the ledger "vorantide-data" beside `projectRoot` (LedgerConfig::discover;
  // LedgerError when there is none). Projection, lock and project list live in the ledger's
  // ".vorantide" directory; `projectRoot` itself, made absolute and lexically normal like the
  // ledger root (no trailing "/"), is the current path of project resolution.
  // Without an adapter, a new StubSessionAdapter is used.
  static VorantideService initialize(const std::filesystem::path& projectRoot,
                                     std::shared_ptr<AgentSessionAdapter> sessionAdapter);

  // A copy that reads the time of its events from `clock`, for tests that need distinct or
  // chosen times. Times are floored to the whole second either way (see now()).
  VorantideService withClock(Clock clock) const;

  // --- Task creation -----------------------------------------------------------------------

  // What addTask is asked to create, its parameters in order. Absent optionals
  // leave the choice to addTask (see there); a priority left out is p2, the priority a task
  // without one counts as.
  struct AddTaskRequest {
    std::string title;
    std::string body;
    std::optional<std::string> originalBody;
    std::string source;
    std::optional<TaskType> taskType;
    Priority priority = Priority::p2;
    std::optional<std::string> project;
    bool isAutoExecutable = false;
    std::optional<TaskExecutionSource> executionSource;
    std::optional<std::string> creator;
    std::optional<std::string> assignee;
    std::vector<TaskID> blockedBy;
    std::vector<TaskID> blocks;
    bool force = false;
  };

  // Checks without the lock: an unfinished task with exactly this title (unless `force`) fails
  // with duplicateTask naming the first one found; each id of `blockedBy`, then of `blocks`,
  // must have a projection row (taskNotFound for the first that has none). Then, under the
  // lock: the next number gives the id (past VT-9999 TaskIDError); the type is inferred when
  // not given; the project is resolved from the project list; a missing creator or assignee is
  // read from "<title>\n<body>"; a missing original body is the body. Appends task_created, then
  // one task_linked per blocker and per blocked task, all of these at one later time.
  //
  // Execution source stored: the given one, or "manual" when only `isAutoExecutable` is asked
  // for; the auto-execution flag is stored true when either is given.
  TaskID addTask(const AddTaskRequest& request) const;

  // addTask of a bug: type bug, p2, not auto-executable, no execution source, creator and
  // assignee read from the text, no links.
  TaskID addBug(const std::string& title, const std::string& body, const std::optional<std::string>& originalBody,
                const std::string& source, const std::optional<std::string>& project, bool force) const;

  // --- Reads (no lock) ---------------------------------------------------------------------

  // In display order, filtered by state and project when given. A state text that is not
  // exactly the name of a state fails with invalidState before anything is read.
  std::vector<TaskRow> listTasks(const std::optional<std::string>& state,
                                 const std::optional<std::string>& project) const;
  // The project list (written with the built-in list when the file is absent).
  std::vector<Project> listProjects() const;
  std::vector<DailyStat> fetchDailyStats(int days) const;
  std::optional<TaskRow> getTask(const TaskID& id) const;
  TaskLinkContext linkContext(const TaskID& id) const;
  std::map<std::string, TaskLinkContext> linkContexts(const std::vector<std::string>& ids) const;

  // --- Event operations ----------------------------------------------------------------------
  // Each appends exactly the event asked for (two for startTask) under the lock, with the time
  // read once after the lock was taken. Apart from the checks named, any task id in any state is
  // accepted; what the event does to the projection is the reducer's business.

  // A task with itself fails with invalidTaskLink; then the waiting task and the task it waits
  // for must both have rows (taskNotFound names the first missing one, the waiting task first).
  void linkTasks(const TaskID& taskID, TaskLinkType relation, const TaskID& linkedTaskID) const;
  void unlinkTasks(const TaskID& taskID, TaskLinkType relation, const TaskID& linkedTaskID) const;

  // The task must have a projection row (taskNotFound): the plan's confirmation row refers to it.
  void submitForConfirmation(const TaskID& taskID, const std::string& plan,
                             const std::vector<std::string>& changes) const;
  void approveConfirmation(const TaskID& taskID) const;
  void rejectConfirmation(const TaskID& taskID, const std::string& reason) const;

  // Answers the task's row after the completion, none when the projection has no such task.
  std::optional<TaskRow> completeTask(const TaskID& taskID, const std::string& outcome) const;
  void abandonTask(const TaskID& taskID, const std::string& reason) const;
  void blockTask(const TaskID& taskID, const std::string& reason) const;
  void pauseTask(const TaskID& taskID, const std::string& reason) const;
  void resetTask(const TaskID& taskID) const;
  void setTodayTag(const TaskID& taskID) const;
  void clearTodayTag(const TaskID& taskID) const;

  void updateTaskPriority(const TaskID& taskID, Priority priority) const;
  void updateTaskState(const TaskID& taskID, TaskState state) const;
  void updateTaskProject(const TaskID& taskID, const std::string& project) const;
  void updateTaskBody(const TaskID& taskID, const std::string& body) const;
  // None clears the field.
  void updateTaskCreator(const TaskID& taskID, const std::optional<std::string>& creator) const;
  void updateTaskAssignee(const TaskID& taskID, const std::optional<std::string>& assignee) const;

  // The task must have a projection row (taskNotFound): the work-log row refers to it. The
  // entry keeps its own time; the event carries the time of recording.
  void recordWorkLog(const TaskID& taskID, const WorkLogEntry& entry) const;

  // Fails with unresolvedBlockers while some task it is blocked by is not done (abandoned and
  // rejected blockers still block). Appends task_queued and task_started with one time.
  void startTask(const TaskID& taskID) const;

  // The one change made without the ledger lock, so that it succeeds while another holder has
  // the ledger locked.
  void linkSession(const TaskID& taskID, const std::string& sessionID) const;

  // --- Scheduling and rebuild --------------------------------------------------------------

  // Starts captured tasks without unresolved blockers, newest first, as many as the slots left
  // by running tasks allow, and opens an agent session for each; the session id goes into the
  // projection only. Answers the started ids in start order. The first failure ends the call;
  // tasks started before it stay started. The coroutine works on its own copy of the service.
  boost::asio::awaitable<std::vector<TaskID>> schedule() const;

  // Under the lock: empties the projection and replays every "*.jsonl" file of the events
  // directory in file-name order, line by line. A failing line (or file) stops the replay with
  // its error, which names the line and its file; the projection then holds exactly the events
  // before it, and every change is refused with that same error (no number is chosen from a
  // projection behind its ledger) until the ledger is mended and a rebuild succeeds. A rebuild
  // cut short (its process killed) is completed by the next change.
  void rebuildProjection() const;

  // --- Components ----------------------------------------------------------------------------

  const LedgerConfig& ledgerConfig() const { return ledgerConfig_; }
  Database& database() const { return database_; }
  const EventLog& eventLog() const { return eventLog_; }
  const LockFile& lockFile() const { return lockFile_; }
  const TaskQueries& queries() const { return queries_; }
  const ProjectConfigStore& projectStore() const { return projectStore_; }
  const std::string& currentPath() const { return currentPath_; }
  const std::shared_ptr<AgentSessionAdapter>& sessionAdapter() const { return sessionAdapter_; }

private:
  VorantideService(LedgerConfig ledgerConfig, Database database, std::filesystem::path lockDirectory,
                   ProjectConfigStore projectStore, std::string currentPath,
                   std::shared_ptr<AgentSessionAdapter> sessionAdapter);

  // The time of a new event, floored to the whole second: the ledger keeps whole seconds, and
  // the event applied now must be the very event a rebuild reads back.
  platform::time::Timestamp now() const;

  // Takes the lock, brings the projection level with every line of the ledger (unless told it
  // is about to be rebuilt), runs `change`, and releases the lock on every way out, ignoring a
  // failure of the release. A failure to take the lock propagates with nothing written; a
  // failure to catch up (a line that is no event, after a rebuild stopped at it) propagates
  // before anything is written, naming the line and its file.
  enum class CatchUp { first, skip };
  void underLock(const std::function<void()>& change, CatchUp catchUp = CatchUp::first) const;

  // Appends the event to its day file, then applies the event decoded back from that line to
  // the projection in one write, so that the live rows are the ones a rebuild makes. The same
  // write moves the projection's position in the ledger past the line; lines that another
  // writer appended before it without the lock and has not applied yet go in first, and a line
  // that such a writer's catch-up already applied is not applied again. An event
  // whose append fails is not applied; when the apply fails, the appended line is taken back out
  // of the day file (EventLog::retract) before the apply's error propagates, so that a failed
  // change leaves neither a line nor a row.
  void appendAndApply(const Event& event) const;

  // The lock-guarded change of one or more events built at one time.
  void record(const std::function<std::vector<Event>(platform::time::Timestamp)>& build) const;

  // taskNotFound for the first id without a projection row.
  void validateTasksExist(const std::vector<TaskID>& ids) const;
  void requireTask(const TaskID& id) const;
  void validateLink(const TaskID& taskID, TaskLinkType relation, const TaskID& linkedTaskID) const;

  static boost::asio::awaitable<std::vector<TaskID>> scheduleOn(VorantideService service);

  LedgerConfig ledgerConfig_;
  mutable Database database_;
  EventLog eventLog_;
  LockFile lockFile_;
  mutable Reducer reducer_;
  TaskQueries queries_;
  StatsQueries statsQueries_;
  ProjectConfigStore projectStore_;
  std::string currentPath_;
  std::shared_ptr<AgentSessionAdapter> sessionAdapter_;
  Clock clock_;
};

} // namespace vorantide::core
