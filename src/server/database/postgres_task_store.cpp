/*
 * Runs each change to a task as one transaction: the method builds its core::Event values, queues
 * them and the matching row changes in a Write, and thenReadTask sends the queue with a closing
 * read of the task. That read also serves as the existence check, since an UPDATE of an unknown id
 * changes no row and raises nothing; the exception it leads to undoes the events already inserted.
 * createTask and linkTask need an earlier round trip as well, for the next number and for the two
 * tasks. The sync reads set a read-only snapshot first, and both page methods share readEventPage,
 * so they agree on cursor and limit.
 */
#include "server/database/postgres_task_store.h"

#include "core/models/event.h"
#include "core/models/event_json.h"
#include "core/models/task_id.h"
#include "platform/json/codec.h"
#include "platform/pg/client.h"
#include "platform/text/uuid.h"
#include "server/database/event_append_lock.h"
#include "server/database/event_row.h"
#include "server/database/task_row.h"
#include "server/database/unstorable_id.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace vorantide::server {
namespace {

using boost::asio::awaitable;
using platform::pg::Connection;
using platform::time::Timestamp;
namespace pg = platform::pg;

// ---- task numbers ----

constexpr std::string_view kTakeTaskNumberLock = "SELECT pg_advisory_xact_lock(48434);";
// SUBSTRING counts from 1, so FROM 4 drops the three characters "VT-": with "VT-0007" as the
// highest id, "0007" casts to 7 and the result is 8. Gaps below the highest number are not filled
// again. An id whose rest is not a number makes the cast, and with it the creation, fail.
constexpr std::string_view kNextTaskNumber =
    "SELECT COALESCE(MAX(CAST(SUBSTRING(id FROM 4) AS INTEGER)), 0) + 1 AS next FROM tasks;";

// ---- writes ----

constexpr std::string_view kInsertEvent =
    "INSERT INTO events (task_id, event_type, payload, device_id, created_at) VALUES ($1, $2, $3::jsonb, $4::uuid, $5)";
// The literal 'captured' takes no placeholder, so $5 is the priority although state stands before
// it. $13 fills both created_at and updated_at, which start out equal.
constexpr std::string_view kInsertTask =
    "INSERT INTO tasks (id, title, body, original_body, state, priority, project, source, task_type, "
    "is_auto_executable, execution_source, creator, assignee, created_at, updated_at) "
    "VALUES ($1, $2, $3, $4, 'captured', $5, $6, $7, $8, $9, $10, $11, $12, $13, $13)";
constexpr std::string_view kStartTask = "UPDATE tasks SET state = 'running', updated_at = $1 WHERE id = $2";
constexpr std::string_view kUpdateBody = "UPDATE tasks SET body = $1, updated_at = $2 WHERE id = $3";
constexpr std::string_view kUpdateProject = "UPDATE tasks SET project = $1, updated_at = $2 WHERE id = $3";
constexpr std::string_view kUpdatePriority = "UPDATE tasks SET priority = $1, updated_at = $2 WHERE id = $3";
constexpr std::string_view kUpdateCreator = "UPDATE tasks SET creator = $1, updated_at = $2 WHERE id = $3";
constexpr std::string_view kUpdateAssignee = "UPDATE tasks SET assignee = $1, updated_at = $2 WHERE id = $3";
constexpr std::string_view kUpdateAutoExecutable =
    "UPDATE tasks SET is_auto_executable = $1, updated_at = $2 WHERE id = $3";
constexpr std::string_view kSubmitTask =
    "UPDATE tasks SET state = 'waitingForConfirmation', updated_at = $1 WHERE id = $2";
constexpr std::string_view kInsertConfirmation =
    "INSERT INTO confirmations (task_id, plan, changes, status, created_at) VALUES ($1, $2, $3::jsonb, 'pending', $4)";
constexpr std::string_view kCompleteTask =
    "UPDATE tasks SET state = 'done', done_at = $1, updated_at = $1 WHERE id = $2";
constexpr std::string_view kSetState = "UPDATE tasks SET state = $1, updated_at = $2 WHERE id = $3";
// On a repeated link the first row stays as it was, its created_at included.
constexpr std::string_view kInsertLink =
    "INSERT INTO task_links (task_id, relation, linked_task_id, created_at) VALUES ($1, 'blockedBy', $2, $3) "
    "ON CONFLICT (task_id, relation, linked_task_id) DO NOTHING;";
constexpr std::string_view kDeleteLink =
    "DELETE FROM task_links WHERE task_id = $1 AND relation = 'blockedBy' AND linked_task_id = $2";

// ---- reads ----

const std::string kSelectTaskByID = fmt::format("SELECT {} FROM tasks WHERE id = $1", kTaskColumns);
// WHERE TRUE lets listTasks append each filter as " AND ..." without caring which one comes first.
const std::string kSelectTasks = fmt::format("SELECT {} FROM tasks WHERE TRUE", kTaskColumns);
// Newest first ends in "id DESC": imported tasks carry their events' whole-second times and tie
// on created_at, and of tasks that tie the one numbered last was created last.
constexpr std::string_view kTaskListOrder =
    " ORDER BY CASE WHEN state IN ('done', 'rejected', 'abandoned') THEN 1 ELSE 0 END, created_at DESC, id DESC";
const std::string kSelectEventsAfter = fmt::format("SELECT {} FROM events WHERE id > $1 ORDER BY id", kEventColumns);

// ---- sync ----

constexpr std::string_view kReadOnlySnapshot = "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY;";
// MAX over an empty table is NULL; COALESCE makes that 0, a cursor from which the feed starts at
// its beginning.
constexpr std::string_view kHighWatermark = "SELECT COALESCE(MAX(id), 0) FROM events;";
// Left without COALESCE on purpose of its reader: NULL means there are no events, which
// readEventPage must tell apart from a real id.
constexpr std::string_view kOldestEventID = "SELECT MIN(id) FROM events";
const std::string kSelectAllTasks = fmt::format("SELECT {} FROM tasks ORDER BY created_at DESC, id DESC", kTaskColumns);
constexpr std::string_view kSelectAllLinks =
    "SELECT task_id, relation, linked_task_id, created_at FROM task_links ORDER BY task_id, relation, linked_task_id";
const std::string kSelectEventPage =
    fmt::format("SELECT {} FROM events WHERE id > $1 ORDER BY id LIMIT $2", kEventColumns);

constexpr std::string_view kSelfLink = "A task cannot depend on itself";

// The priority is bound as the decimal text of its raw value, both on creation and on update.
std::string priorityText(core::Priority priority) { return std::to_string(core::rawValue(priority)); }

// A task row that does not map: the failure names the operation and the row's id when that at
// least reads, else the id the caller asked for (when there is one).
RemoteTask decodeTask(const pg::Row& row, std::string_view operation, const std::optional<std::string>& fallbackID) {
  try {
    return taskFromRow(row);
  } catch (...) {
    // Keeps the mapping failure as the cause, whatever happens while the id is read below.
    auto underlying = std::current_exception();
    std::optional<std::string> taskID;
    try {
      // Relies on kTaskColumns listing the id first.
      taskID = row.get<std::string>(0);
    } catch (...) {
      taskID = fallbackID;
    }
    throw StoreError::taskRowDecodingFailed(std::string(operation), std::move(taskID), std::move(underlying));
  }
}

// Inside a transaction the exception for an absent row also rolls back whatever was written before
// the read.
RemoteTask decodeSingleTask(const pg::Result& rows, std::string_view operation, const std::string& fallbackID) {
  if (rows.empty()) throw StoreError::taskNotFound(fallbackID);
  return decodeTask(rows.front(), operation, fallbackID);
}

// Columns are read by position, so this must change together with the column list of
// kSelectAllLinks.
RemoteTaskLink linkFromRow(const pg::Row& row) {
  auto taskID = row.get<std::string>(0);
  auto relation = row.get<std::string>(1);
  auto linkedTaskID = row.get<std::string>(2);
  return RemoteTaskLink{std::move(taskID), std::move(relation), std::move(linkedTaskID), row.get<Timestamp>(3)};
}

std::int64_t highWatermarkOf(const pg::Result& rows) { return rows.empty() ? 0 : rows.front().get<std::int64_t>(0); }

// One supplied field of an update: its event and the value its UPDATE sets, at one clock reading.
struct FieldChange {
  core::Event event;
  pg::Param value;
  Timestamp at;
};

pg::Param columnValue(const std::string& text) { return pg::toParam(text); }
pg::Param columnValue(core::Priority priority) { return pg::toParam(priorityText(priority)); }
// A string literal passed to columnValue would pick this overload, because pointer to bool is a
// built-in conversion and beats the one to std::string. Pass text as std::string.
pg::Param columnValue(bool flag) { return pg::toParam(flag); }

// The change of field `Field` when the update supplies it: each field is its own event, `Updated`,
// with its own clock reading.
template <auto Field, class Updated>
std::optional<FieldChange> changeOf(const PostgresTaskStore::TaskUpdate& update, const core::TaskID& taskID) {
  const auto& supplied = update.*Field;
  if (!supplied) return std::nullopt;
  // The same reading goes into the event and into updated_at, so the two can be matched exactly.
  Timestamp now = platform::time::now();
  return FieldChange{Updated{taskID, *supplied, now}, columnValue(*supplied), now};
}

// A field of TaskUpdate and the UPDATE that sets its column ($1 the value, $2 updated_at, $3 id).
struct UpdatableField {
  std::string_view sql;
  // A plain function pointer gives every instantiation of changeOf the same type, whatever the
  // type of its field, so that they fit in one array.
  std::optional<FieldChange> (*change)(const PostgresTaskStore::TaskUpdate&, const core::TaskID&);
};

// In the order of TaskUpdate, which is the order of an update's events and UPDATEs.
using TaskUpdate = PostgresTaskStore::TaskUpdate;
// Keep the size in step with the entries: with fewer than six the rest would be value-initialized,
// leaving a null function pointer that updateTask would call. A new field also needs its
// columnValue overload if its type is not covered yet.
constexpr std::array<UpdatableField, 6> kUpdatableFields{{
    {kUpdateBody, changeOf<&TaskUpdate::body, core::Event::TaskBodyUpdated>},
    {kUpdateProject, changeOf<&TaskUpdate::project, core::Event::TaskProjectUpdated>},
    {kUpdatePriority, changeOf<&TaskUpdate::priority, core::Event::TaskPriorityUpdated>},
    {kUpdateCreator, changeOf<&TaskUpdate::creator, core::Event::TaskCreatorUpdated>},
    {kUpdateAssignee, changeOf<&TaskUpdate::assignee, core::Event::TaskAssigneeUpdated>},
    {kUpdateAutoExecutable, changeOf<&TaskUpdate::isAutoExecutable, core::Event::TaskAutoExecutableUpdated>},
}};

// The stored direction of a link: a row (blocked, "blockedBy", blocking).
std::pair<const std::string&, const std::string&> storedDirection(core::TaskLinkType relation, const std::string& id,
                                                                  const std::string& linkedTaskID) {
  // Both ways of stating a link give one row. "VT-0002" blockedBy "VT-0001" yields (VT-0002,
  // VT-0001); the opposite relation asked of "VT-0001" with "VT-0002" swaps the two and yields the
  // same pair. The pair holds references to the arguments, so those must outlive it.
  if (relation == core::TaskLinkType::blockedBy) return {id, linkedTaskID};
  return {linkedTaskID, id};
}

} // namespace

// The writes of one transaction, collected and sent in one round trip together with the read of
// the task they leave behind: none of them needs the result of another. Appending takes the
// event-append lock before the first event insert of the transaction.
class PostgresTaskStore::Write {
public:
  // Logger and device id are kept by reference and must outlive the Write. The store's methods
  // pass their own coroutine parameter, which lives until the transaction has ended.
  Write(const platform::log::Logger& logger, const std::optional<std::string>& deviceID)
      : logger_(logger), deviceID_(deviceID) {}

  // Statements run in the order they were added, and the params must follow the statement's $1, $2
  // and so on.
  template <class... Params>
  void add(std::string_view sql, const Params&... params) {
    pipeline_.add(sql, params...);
  }

  void append(const core::Event& event) {
    std::string payload = core::encodeEventText(event, {}); // our writer emits valid UTF-8 only
    // The lock lasts for the transaction, so one request is enough however many events follow. An
    // update of three fields sends eight statements: the lock, three event inserts, three UPDATEs
    // and the read.
    if (!eventLockHeld_) {
      pipeline_.add(kTakeEventAppendLockSQL);
      eventLockHeld_ = true;
    }
    const pg::Param deviceID = pg::toParam(deviceID_);
    pipeline_.add(kInsertEvent, event.taskID().rawValue(), event.wireName(), payload, deviceID, event.timestamp());
  }

  // Sends the writes followed by the read of task `id`, and returns that task.
  awaitable<RemoteTask> thenReadTask(Connection& connection, const std::string& id) {
    // Added last, so it sees all the writes before it. The index counts every queued statement,
    // the lock included, which is why it is taken from add and not worked out by the callers.
    const std::size_t read = pipeline_.add(kSelectTaskByID, id);
    // The pipeline is moved away here, so a Write is good for one call of this method and takes no
    // further statements after it.
    std::vector<pg::Result> results = co_await connection.pipeline(std::move(pipeline_), logger_);
    co_return decodeSingleTask(results[read], "getTask", id);
  }

private:
  const platform::log::Logger& logger_;
  const std::optional<std::string>& deviceID_;
  pg::Pipeline pipeline_;
  bool eventLockHeld_ = false;
};

PostgresTaskStore::PostgresTaskStore(platform::pg::Client& client)
    : client_(client), logger_("VorantideServer.PostgresTaskStore") {}

awaitable<RemoteTask> PostgresTaskStore::createTask(NewTask task, std::optional<std::string> deviceID) {
  // Taken before withTransaction, so that a waiting creation occupies no session. As a local of
  // the outer coroutine the permit is kept until the transaction has ended, not merely until its
  // statements are done.
  platform::async::AsyncSemaphore::Permit turn = co_await creationTurns_.acquire();
  co_return co_await client_.withTransaction(logger_, [&](Connection& c) -> awaitable<RemoteTask> {
    // The task-number lock is held from here to the end of the transaction: two round trips, the
    // one that takes it and tells the number, and the one that writes and reads back.
    pg::Pipeline numbering;
    // The lock has to be a statement of its own ahead of the number query. At PostgreSQL's default
    // isolation level each statement sees what was committed when it began, so the query that
    // follows the wait counts the task of the previous holder; in one combined statement it could
    // miss that task and give out the same number twice.
    numbering.add(kTakeTaskNumberLock);
    const std::size_t nextNumber = numbering.add(kNextTaskNumber);
    std::vector<pg::Result> numbers = co_await c.pipeline(std::move(numbering), logger_);
    // The aggregate query yields a row even for an empty table, so the 1 is only a fallback for a
    // result without rows.
    std::int64_t next = numbers[nextNumber].empty() ? 1 : numbers[nextNumber].front().get<std::int64_t>(0);
    // A number out of range throws here, before any event or row has been written.
    core::TaskID id = core::TaskID::generate(next);
    // One reading serves the event, created_at and updated_at.
    Timestamp now = platform::time::now();

    Write write(logger_, deviceID);
    core::Event event = core::Event::TaskCreated{id,
                                                 task.title,
                                                 task.body,
                                                 task.originalBody,
                                                 task.source,
                                                 task.taskType,
                                                 task.priority,
                                                 task.project,
                                                 task.isAutoExecutable,
                                                 task.executionSource,
                                                 task.creator,
                                                 task.assignee,
                                                 now};
    write.append(event);
    std::optional<std::string> executionSource;
    if (task.executionSource) executionSource = std::string(core::rawValue(*task.executionSource));
    const pg::Param executionSourceParam = pg::toParam(executionSource);
    const pg::Param creatorParam = pg::toParam(task.creator);
    const pg::Param assigneeParam = pg::toParam(task.assignee);
    const std::string priority = priorityText(task.priority);
    // The order is that of $1 to $13 in kInsertTask. Several neighbours are plain text, so a swap
    // would compile and store values in the wrong columns.
    write.add(kInsertTask, id.rawValue(), task.title, task.body, task.originalBody, priority, task.project, task.source,
              core::rawValue(task.taskType), task.isAutoExecutable, executionSourceParam, creatorParam, assigneeParam,
              now);
    const std::string& taskID = id.rawValue();
    co_return co_await write.thenReadTask(c, taskID);
  });
}

awaitable<RemoteTask> PostgresTaskStore::startTask(std::string id, std::optional<std::string> deviceID) {
  co_return co_await client_.withTransaction(logger_, [&](Connection& c) -> awaitable<RemoteTask> {
    // Converted inside the transaction, so a failure of the conversion reaches the caller wrapped
    // like any other failure of a write.
    core::TaskID taskID(id);
    Write write(logger_, deviceID);
    Timestamp now = platform::time::now();
    core::Event queued = core::Event::TaskQueued{taskID, now};
    // Queued goes in before started: both carry the same timestamp, and the event reads sort by
    // id, so only the order of insertion tells them apart.
    write.append(queued);
    core::Event started = core::Event::TaskStarted{taskID, now};
    write.append(started);
    // The current state is not looked at, so starting a running task records both events again.
    write.add(kStartTask, now, id);
    co_return co_await write.thenReadTask(c, id);
  });
}

awaitable<RemoteTask> PostgresTaskStore::updateTask(std::string id, TaskUpdate update,
                                                    std::optional<std::string> deviceID) {
  co_return co_await client_.withTransaction(logger_, [&](Connection& c) -> awaitable<RemoteTask> {
    core::TaskID taskID(id);
    Write write(logger_, deviceID);
    // Each supplied field adds its event and its UPDATE side by side. As every UPDATE sets
    // updated_at, the task ends up with the clock reading of the last supplied field. With nothing
    // supplied only the read is sent, and an unknown id still ends in taskNotFound.
    for (const UpdatableField& field : kUpdatableFields) {
      std::optional<FieldChange> change = field.change(update, taskID);
      if (!change) continue;
      write.append(change->event);
      write.add(field.sql, change->value, change->at, id);
    }
    co_return co_await write.thenReadTask(c, id);
  });
}

awaitable<RemoteTask> PostgresTaskStore::submitTask(std::string id, std::string plan, std::vector<std::string> changes,
                                                    std::optional<std::string> deviceID) {
  co_return co_await client_.withTransaction(logger_, [&](Connection& c) -> awaitable<RemoteTask> {
    core::TaskID taskID(id);
    Write write(logger_, deviceID);
    Timestamp now = platform::time::now();
    core::Event event = core::Event::TaskWaitingForConfirmation{taskID, plan, changes, now};
    write.append(event);
    // The confirmation's column is filled through a jsonb cast, so the list travels as JSON text;
    // the event takes the list itself.
    std::string changesJSON = platform::json::encode(changes);
    write.add(kSubmitTask, now, id);
    write.add(kInsertConfirmation, id, plan, changesJSON, now);
    co_return co_await write.thenReadTask(c, id);
  });
}

awaitable<RemoteTask> PostgresTaskStore::completeTask(std::string id, std::string outcome,
                                                      std::optional<std::string> deviceID) {
  co_return co_await client_.withTransaction(logger_, [&](Connection& c) -> awaitable<RemoteTask> {
    core::TaskID taskID(id);
    Write write(logger_, deviceID);
    Timestamp now = platform::time::now();
    // The outcome is kept in the event alone; the UPDATE below does not store it in the task's
    // row.
    core::Event event = core::Event::TaskCompleted{taskID, outcome, now};
    write.append(event);
    write.add(kCompleteTask, now, id);
    co_return co_await write.thenReadTask(c, id);
  });
}

awaitable<RemoteTask> PostgresTaskStore::setState(std::string id, core::TaskState state,
                                                  std::optional<std::string> deviceID) {
  co_return co_await client_.withTransaction(logger_, [&](Connection& c) -> awaitable<RemoteTask> {
    core::TaskID taskID(id);
    Write write(logger_, deviceID);
    Timestamp now = platform::time::now();
    core::Event event = core::Event::TaskStateUpdated{taskID, state, now};
    write.append(event);
    // Because done_at is left alone, a task moved out of done keeps its old completion time, and
    // one set to done this way gets none.
    write.add(kSetState, core::rawValue(state), now, id);
    co_return co_await write.thenReadTask(c, id);
  });
}

awaitable<RemoteTask> PostgresTaskStore::linkTask(std::string id, core::TaskLinkType relation, std::string linkedTaskID,
                                                  std::optional<std::string> deviceID) {
  co_return co_await client_.withTransaction(logger_, [&](Connection& c) -> awaitable<RemoteTask> {
    core::TaskID taskID(id);
    core::TaskID linkedID(linkedTaskID);
    // Compares the parsed ids and comes before the queries, so a self-link costs no lookup.
    if (taskID == linkedID) throw StoreError::invalidTaskLink(std::string(kSelfLink));
    // Both must exist before anything is written: read together, checked in order.
    pg::Pipeline reads;
    const std::size_t task = reads.add(kSelectTaskByID, id);
    const std::size_t linked = reads.add(kSelectTaskByID, linkedTaskID);
    std::vector<pg::Result> found = co_await c.pipeline(std::move(reads), logger_);
    // Called for its exceptions only; the tasks are dropped. With both absent, the error names the
    // task in `id`, and a row that exists but does not map stops the link too.
    decodeSingleTask(found[task], "getTask", id);
    decodeSingleTask(found[linked], "getTask", linkedTaskID);
    Write write(logger_, deviceID);
    Timestamp now = platform::time::now();
    // The event keeps the relation and the two ids as the caller stated them; only the row below
    // is turned into the stored direction.
    core::Event event = core::Event::TaskLinked{taskID, relation, linkedID, now};
    write.append(event);
    auto [blocked, blocking] = storedDirection(relation, id, linkedTaskID);
    write.add(kInsertLink, blocked, blocking, now);
    co_return co_await write.thenReadTask(c, id);
  });
}

awaitable<RemoteTask> PostgresTaskStore::unlinkTask(std::string id, core::TaskLinkType relation,
                                                    std::string linkedTaskID, std::optional<std::string> deviceID) {
  co_return co_await client_.withTransaction(logger_, [&](Connection& c) -> awaitable<RemoteTask> {
    core::TaskID taskID(id);
    core::TaskID linkedID(linkedTaskID);
    if (taskID == linkedID) throw StoreError::invalidTaskLink(std::string(kSelfLink));
    Write write(logger_, deviceID);
    Timestamp now = platform::time::now();
    core::Event event = core::Event::TaskUnlinked{taskID, relation, linkedID, now};
    write.append(event);
    // Uses the same mapping as linkTask, so a link made from one task can be removed from the
    // other by naming the opposite relation.
    auto [blocked, blocking] = storedDirection(relation, id, linkedTaskID);
    write.add(kDeleteLink, blocked, blocking);
    // Tells only whether `id` exists. The DELETE's row count is not examined, so the event is
    // recorded even when there was no link.
    co_return co_await write.thenReadTask(c, id);
  });
}

awaitable<RemoteTask> PostgresTaskStore::getTask(std::string id) {
  // Text that no stored id can hold is answered without a query. The id is not parsed as a
  // core::TaskID here, so a malformed one is simply not found, unlike in the writes.
  if (namesNothingStored(id)) throw StoreError::taskNotFound(id);
  auto rows = co_await client_.queryReadOnly(logger_, kSelectTaskByID, id);
  co_return decodeSingleTask(rows, "getTask", id);
}

awaitable<std::vector<RemoteTask>> PostgresTaskStore::listTasks(std::optional<std::string> state,
                                                                std::optional<std::string> project,
                                                                std::optional<std::string> q) {
  // No stored text holds NUL: a filter holding it matches no task.
  for (const std::optional<std::string>* filter : {&state, &project, &q}) {
    if (*filter && namesNothingStored(**filter)) co_return std::vector<RemoteTask>{};
  }
  std::string sql = kSelectTasks;
  std::vector<pg::Param> params;
  // The value is pushed first, so the new size is its 1-based placeholder number. With no state, a
  // project and a search text, the project becomes $1 and the pattern $2. The SQL text receives
  // placeholders only, not the callers' text.
  auto bind = [&](std::string value) {
    params.push_back(pg::toParam(value));
    return "$" + std::to_string(params.size());
  };
  if (state) sql += " AND state = " + bind(*state);
  if (project) sql += " AND project = " + bind(*project);
  if (q) {
    // Deliberately unescaped: "%" and "_" in the search text keep their pattern meaning.
    std::string p = bind("%" + *q + "%");
    // One parameter serves all three comparisons. The parentheses are needed because AND binds
    // tighter than OR: without them a match in body would let tasks of other states and projects
    // through.
    sql += " AND (title ILIKE " + p + " OR body ILIKE " + p + " OR original_body ILIKE " + p + ")";
  }
  sql += kTaskListOrder;
  auto rows = co_await client_.executeReadOnly(std::move(sql), std::move(params), logger_);
  std::vector<RemoteTask> tasks;
  tasks.reserve(static_cast<std::size_t>(rows.size()));
  // The caller named no id, so there is no fallback for the error. One row that does not map fails
  // the whole list.
  for (auto row : rows) tasks.push_back(decodeTask(row, "listTasks", std::nullopt));
  co_return tasks;
}

awaitable<std::vector<RemoteEvent>> PostgresTaskStore::listEvents(std::int64_t sinceID) {
  // Unlike the paged feed, this has no limit and no check for an expired cursor: a sinceID below
  // the oldest kept event just returns what is there.
  auto rows = co_await client_.queryReadOnly(logger_, kSelectEventsAfter, sinceID);
  std::vector<RemoteEvent> events;
  events.reserve(static_cast<std::size_t>(rows.size()));
  for (auto row : rows) events.push_back(eventFromRow(row));
  co_return events;
}

awaitable<SyncBootstrapAPIResponse> PostgresTaskStore::bootstrapSnapshot(std::string serverID, std::string deviceID) {
  // Checked before the transaction, so a bad id takes no session and arrives as a bare
  // std::invalid_argument. The answer carries the canonical form, which may differ from the
  // caller's text.
  auto canonicalDeviceID = platform::text::canonicalUUID(deviceID);
  if (!canonicalDeviceID) throw std::invalid_argument("bootstrapSnapshot: the device id is not a UUID");
  co_return co_await client_.withTransaction(logger_, [&](Connection& c) -> awaitable<SyncBootstrapAPIResponse> {
    // One round trip: the snapshot's setting comes first, so the reads after it see one moment.
    pg::Pipeline reads;
    reads.add(kReadOnlySnapshot);
    const std::size_t watermarkAt = reads.add(kHighWatermark);
    const std::size_t tasksAt = reads.add(kSelectAllTasks);
    const std::size_t linksAt = reads.add(kSelectAllLinks);
    auto results = co_await c.pipeline(std::move(reads), logger_);
    // The id and the rows belong to one snapshot, so a caller can go on from here: with a
    // watermark of 120, listEventPage with `after` 120 asks for the events from 121 on.
    std::int64_t watermark = highWatermarkOf(results[watermarkAt]);

    const pg::Result& taskRows = results[tasksAt];
    std::vector<RemoteTask> tasks;
    tasks.reserve(static_cast<std::size_t>(taskRows.size()));
    for (auto row : taskRows) tasks.push_back(decodeTask(row, "bootstrapSnapshot", std::nullopt));

    const pg::Result& linkRows = results[linksAt];
    std::vector<RemoteTaskLink> links;
    links.reserve(static_cast<std::size_t>(linkRows.size()));
    for (auto row : linkRows) links.push_back(linkFromRow(row));

    co_return SyncBootstrapAPIResponse{
        1, serverID, *canonicalDeviceID, watermark, platform::time::now(), std::move(tasks), std::move(links)};
  });
}

namespace {

// The bytes of an event in the feed's answer, as most payloads make them.
constexpr std::size_t kExpectedEventSize = 256;

// The rows of one page, read in the page's transaction.
struct PageRows {
  std::int64_t watermark;
  // May hold one row more than `keep`. Readers must stop at `keep`, or the surplus event would be
  // sent and the cursor moved past it.
  pg::Result rows;
  int keep;
  bool hasMore;
};

awaitable<PageRows> readEventPage(Connection& c, const platform::log::Logger& logger, std::int64_t after,
                                  std::int64_t limit) {
  // A limit of 0 or below becomes 1 and 5000 becomes 1000. The upper bound also keeps the
  // narrowing to int further down within range.
  const std::int64_t pageSize = std::clamp<std::int64_t>(limit, 1, 1000);
  // Statements that need nothing of each other's results travel together: the snapshot's
  // setting and the smallest id (with the transaction's BEGIN), then, once the cursor has
  // passed the check, the high watermark and the page.
  pg::Pipeline opening;
  opening.add(kReadOnlySnapshot);
  const std::size_t oldestAt = opening.add(kOldestEventID);
  auto opened = co_await c.pipeline(std::move(opening), logger);
  auto oldest = opened[oldestAt].front().get<std::optional<std::int64_t>>(0);
  // With 100 as the oldest id, a cursor of 99 passes, since the next event wanted is 100, while 98
  // fails because event 99 is gone. A cursor of 0 or below means a start from the beginning and is
  // exempt; with no events stored nothing expires.
  if (after >= 1 && oldest && after < *oldest - 1) throw StoreError::syncCursorExpired(after, *oldest);

  // A second round trip in the same repeatable-read transaction still reads the snapshot that the
  // first query fixed, so the check above holds for this page as well.
  pg::Pipeline reads;
  const std::size_t watermarkAt = reads.add(kHighWatermark);
  // One row more than the page tells whether more exist, without counting them.
  const std::size_t pageAt = reads.add(kSelectEventPage, after, pageSize + 1);
  auto results = co_await c.pipeline(std::move(reads), logger);
  pg::Result& rows = results[pageAt];
  // For a page size of 50, 51 rows mean more exist and 50 are kept; exactly 50 rows are all kept
  // and this is the last page.
  const bool hasMore = rows.size() > pageSize;
  const int keep = hasMore ? static_cast<int>(pageSize) : rows.size();
  co_return PageRows{highWatermarkOf(results[watermarkAt]), std::move(rows), keep, hasMore};
}

} // namespace

awaitable<EventPageAPIResponse> PostgresTaskStore::listEventPage(std::int64_t after, std::int64_t limit) {
  co_return co_await client_.withTransaction(logger_, [&](Connection& c) -> awaitable<EventPageAPIResponse> {
    PageRows page = co_await readEventPage(c, logger_, after, limit);
    std::vector<RemoteEventAPIEnvelope> events;
    events.reserve(static_cast<std::size_t>(page.keep));
    for (int i = 0; i < page.keep; ++i) events.push_back(envelopeFromRow(page.rows.borrow(i)));
    // The cursor is the last event returned, not the watermark, so the next call continues without
    // a gap. An empty page hands back the caller's own cursor, which can be asked again later.
    std::int64_t nextCursor = events.empty() ? after : events.back().id;
    co_return EventPageAPIResponse{1, std::move(events), nextCursor, page.watermark, page.hasMore};
  });
}

awaitable<std::string> PostgresTaskStore::writtenEventPage(std::int64_t after, std::int64_t limit) {
  co_return co_await client_.withTransaction(logger_, [&](Connection& c) -> awaitable<std::string> {
    PageRows page = co_await readEventPage(c, logger_, after, limit);
    // Sized for events of the usual length; a page of longer ones grows it.
    EventPageWriter writer(1, static_cast<std::size_t>(page.keep) * kExpectedEventSize);
    for (int i = 0; i < page.keep; ++i) writeEventFromRow(writer, page.rows.borrow(i));
    // Must agree with listEventPage's cursor. No event records exist here, so the id is read from
    // the first column of the last kept row, which relies on kEventColumns starting with the id;
    // the surplus row is passed over.
    const std::int64_t nextCursor = page.keep == 0 ? after : page.rows.borrow(page.keep - 1).get<std::int64_t>(0);
    co_return writer.finish(nextCursor, page.watermark, page.hasMore);
  });
}

} // namespace vorantide::server
