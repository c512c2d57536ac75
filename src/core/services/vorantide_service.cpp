#include "core/services/vorantide_service.h"

#include "core/models/event_json.h"
#include "core/models/project_resolver.h"
#include "core/models/task_metadata_parser.h"
#include "core/projection/ledger_position.h"
#include "core/services/projection_replay.h"
#include "core/session/stub_session_adapter.h"

#include <chrono>
#include <string_view>

namespace vorantide::core {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStateDirectoryName = ".vorantide";
constexpr const char* kProjectionFileName = "projection.db";

// The absolute, lexically normal path text without a trailing "/", as LedgerConfig keeps its root.
std::string rootText(const fs::path& directory) {
  fs::path path = fs::absolute(directory).lexically_normal();
  if (!path.has_filename() && path.has_parent_path() && path != path.root_path()) path = path.parent_path();
  return path.string();
}

// The execution-source rule: asking for auto-execution without saying who decided
// records a manual decision, and naming a source implies auto-execution.
struct Execution {
  std::optional<TaskExecutionSource> source;
  bool isAutoExecutable;
};

Execution executionFor(bool isAutoExecutable, std::optional<TaskExecutionSource> executionSource) {
  if (executionSource) return {executionSource, true};
  if (isAutoExecutable) return {TaskExecutionSource::manual, true};
  return {std::nullopt, false};
}

// A service opened on a ledger shows every line it holds, as far as that can be done without the
// lock: lines a dead writer left, a rebuild cut short. What cannot be applied is left for the
// next change, which catches up under the lock and reports the failure.
void catchUpQuietly(Database& database, const std::string& eventsDirectory) {
  try {
    ProjectionReplay::catchUp(database, eventsDirectory, ProjectionReplay::Access::lockFree);
  } catch (...) {}
}

} // namespace

VorantideService::VorantideService(LedgerConfig ledgerConfig, Database database, fs::path lockDirectory,
                                   ProjectConfigStore projectStore, std::string currentPath,
                                   std::shared_ptr<AgentSessionAdapter> sessionAdapter)
    : ledgerConfig_(std::move(ledgerConfig)),
      database_(std::move(database)), eventLog_{fs::path(ledgerConfig_.eventsDir())},
      lockFile_(std::move(lockDirectory)), reducer_(database_), queries_(database_), statsQueries_(database_),
      projectStore_(std::move(projectStore)), currentPath_(std::move(currentPath)),
      sessionAdapter_(std::move(sessionAdapter)), clock_(platform::time::now) {}

VorantideService VorantideService::initialize(const fs::path& dataDirectory,
                                              const std::optional<fs::path>& projectConfigDir) {
  LedgerConfig ledgerConfig{rootText(dataDirectory)};
  fs::path stateDirectory = fs::path(ledgerConfig.ledgerRoot) / kStateDirectoryName;
  fs::create_directories(stateDirectory);
  Database database((stateDirectory / kProjectionFileName).string());
  fs::path lockDirectory = ledgerConfig.metadataDir();
  ProjectConfigStore projectStore(projectConfigDir.value_or(stateDirectory));
  catchUpQuietly(database, ledgerConfig.eventsDir());
  return VorantideService(std::move(ledgerConfig), std::move(database), std::move(lockDirectory),
                          std::move(projectStore), fs::current_path().string(), std::make_shared<StubSessionAdapter>());
}

VorantideService VorantideService::initialize(const fs::path& projectRoot,
                                              std::shared_ptr<AgentSessionAdapter> sessionAdapter) {
  LedgerConfig ledgerConfig = LedgerConfig::discover(projectRoot.string());
  fs::path metadataDirectory = ledgerConfig.metadataDir();
  fs::create_directories(metadataDirectory);
  Database database((metadataDirectory / kProjectionFileName).string());
  ProjectConfigStore projectStore(metadataDirectory);
  if (!sessionAdapter) sessionAdapter = std::make_shared<StubSessionAdapter>();
  catchUpQuietly(database, ledgerConfig.eventsDir());
  // Absolute like the ledger root: project path prefixes are absolute, and a relative root
  // would match none of them.
  return VorantideService(std::move(ledgerConfig), std::move(database), metadataDirectory, std::move(projectStore),
                          rootText(projectRoot), std::move(sessionAdapter));
}

VorantideService VorantideService::withClock(Clock clock) const {
  VorantideService copy = *this;
  copy.clock_ = std::move(clock);
  return copy;
}

platform::time::Timestamp VorantideService::now() const { return platform::time::floorToSecond(clock_()); }

// --- The lock frame -----------------------------------------------------------------------------

void VorantideService::underLock(const std::function<void()>& change, CatchUp catchUp) const {
  lockFile_.acquire();
  struct Release {
    const LockFile& lock;
    ~Release() {
      try {
        lock.release();
      } catch (...) {
        // A lock file that cannot be removed goes stale and is taken over later; the change
        // itself has succeeded or failed on its own account.
      }
    }
  } release{lockFile_};
  // Lines beyond the projection's position were left by a writer that died between its append
  // and its commit, or by a rebuild cut short. Numbers come from the projection: it must hold
  // every line first, or a number in the ledger would be given again.
  if (catchUp == CatchUp::first) {
    ProjectionReplay::catchUp(database_, eventLog_.eventsDirectory, ProjectionReplay::Access::lockHeld);
  }
  change();
}

void VorantideService::appendAndApply(const Event& event) const {
  EventLog::Appended appended = eventLog_.append(event);
  try {
    // The projection gets the event as its line reads back, as a rebuild will: the line holds
    // what the writer made of the event (U+FFFD for bytes that are not UTF-8, whole seconds in
    // every date), which need not be the event as built.
    std::string_view line(appended.line);
    line.remove_suffix(1); // its line feed
    Event applied = decodeEvent(line);
    const LedgerPosition end{appended.file.filename().string(), appended.offset + appended.line.size()};
    database_.write([&](platform::sqlite::Connection& db) {
      std::optional<LedgerPosition> position = readLedgerPosition(db);
      if (!position || end.file < position->file) {
        // A projection without a position is rebuilt by the next holder of the lock; a day
        // before the position's (a clock behind the others) lies outside what it covers.
        Reducer::apply(applied, db);
        return;
      }
      if (end.file == position->file && appended.offset < position->offset) return; // caught up meanwhile
      if (end.file == position->file && appended.offset == position->offset) {
        Reducer::apply(applied, db);
      } else {
        // Lines appended without the lock (a session link) lie between: they go in first.
        ProjectionReplay::applyRange(db, eventLog_.eventsDirectory, *position, end);
      }
      writeLedgerPosition(db, end);
    });
  } catch (...) {
    // A line the projection never got would be replayed by the next rebuild, and for
    // task_created it would clash with the task that takes the same number next.
    try {
      eventLog_.retract(appended);
    } catch (...) {
      // The caller needs the apply's error more than this one; the line then stays.
    }
    throw;
  }
}

void VorantideService::record(const std::function<std::vector<Event>(platform::time::Timestamp)>& build) const {
  underLock([&] {
    for (const Event& event : build(now())) appendAndApply(event);
  });
}

void VorantideService::requireTask(const TaskID& id) const {
  if (!queries_.get(id)) throw ServiceError::taskNotFound(id.rawValue());
}

void VorantideService::validateTasksExist(const std::vector<TaskID>& ids) const {
  for (const TaskID& id : ids) requireTask(id);
}

// --- Task creation ------------------------------------------------------------------------------

TaskID VorantideService::addTask(const AddTaskRequest& request) const {
  if (!request.force) {
    auto duplicates = queries_.findActiveDuplicates(request.title);
    if (!duplicates.empty()) {
      const TaskRow& existing = duplicates.front();
      throw ServiceError::duplicateTask(existing.id, existing.title, existing.state);
    }
  }
  validateTasksExist(request.blockedBy);
  validateTasksExist(request.blocks);

  std::optional<TaskID> created;
  underLock([&] {
    TaskID id = TaskID::generate(queries_.nextSequence());
    Execution execution = executionFor(request.isAutoExecutable, request.executionSource);
    std::string resolvedProject =
        ProjectResolver(projectStore_.load())
            .resolve(request.project, currentPath_, request.title, request.body, request.source);
    std::string text = request.title + "\n" + request.body;

    appendAndApply(Event::TaskCreated{
        .taskID = id,
        .title = request.title,
        .body = request.body,
        .originalBody = request.originalBody.value_or(request.body),
        .source = request.source,
        .taskType = request.taskType.value_or(inferTaskType(request.title, request.body)),
        .priority = request.priority,
        .project = std::move(resolvedProject),
        .isAutoExecutable = execution.isAutoExecutable,
        .executionSource = execution.source,
        // An explicit value, the empty text included, is taken as it stands.
        .creator = request.creator ? request.creator : TaskMetadataParser::parseCreator(text),
        .assignee = request.assignee ? request.assignee : TaskMetadataParser::parseAssignee(text),
        .timestamp = now(),
    });

    // The links share one time, read after the task itself was applied.
    auto linkedAt = now();
    for (const TaskID& blocker : request.blockedBy) {
      appendAndApply(Event::TaskLinked{id, TaskLinkType::blockedBy, blocker, linkedAt});
    }
    for (const TaskID& blocked : request.blocks) {
      appendAndApply(Event::TaskLinked{id, TaskLinkType::blocks, blocked, linkedAt});
    }
    created = id;
  });
  return *created;
}

TaskID VorantideService::addBug(const std::string& title, const std::string& body,
                                const std::optional<std::string>& originalBody, const std::string& source,
                                const std::optional<std::string>& project, bool force) const {
  return addTask({
      .title = title,
      .body = body,
      .originalBody = originalBody,
      .source = source,
      .taskType = TaskType::bug,
      .priority = Priority::p2,
      .project = project,
      .isAutoExecutable = false,
      .executionSource = std::nullopt,
      .creator = std::nullopt,
      .assignee = std::nullopt,
      .blockedBy = {},
      .blocks = {},
      .force = force,
  });
}

// --- Reads --------------------------------------------------------------------------------------

std::vector<TaskRow> VorantideService::listTasks(const std::optional<std::string>& state,
                                                 const std::optional<std::string>& project) const {
  if (!state) return project ? queries_.list(*project) : queries_.list();
  auto parsed = taskStateFromRawValue(*state);
  if (!parsed) throw ServiceError::invalidState(*state);
  return project ? queries_.listByState(*parsed, *project) : queries_.listByState(*parsed);
}

std::vector<Project> VorantideService::listProjects() const { return projectStore_.load(); }

std::vector<DailyStat> VorantideService::fetchDailyStats(int days) const { return statsQueries_.dailyStats(days); }

std::optional<TaskRow> VorantideService::getTask(const TaskID& id) const { return queries_.get(id); }

TaskLinkContext VorantideService::linkContext(const TaskID& id) const { return queries_.linkContext(id); }

std::map<std::string, TaskLinkContext> VorantideService::linkContexts(const std::vector<std::string>& ids) const {
  return queries_.linkContexts(ids);
}

} // namespace vorantide::core
