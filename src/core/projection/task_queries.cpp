/*
 * Answers listings, counts and dependency questions from the tasks and task_links tables. Each
 * public call does its work inside one database_.read, and the narrower calls build on the general
 * ones, as countRunning does on countByState. Full rows go through TaskRow::decode, while linked
 * tasks are cut down to id, title and state. State names reach the SQL as bound values, except in
 * the display order, where they are written into the text.
 */
#include "core/projection/task_queries.h"

#include <array>
#include <string>
#include <string_view>

namespace vorantide::core {

namespace {

using platform::sqlite::Arguments;
using platform::sqlite::Connection;
using platform::sqlite::Row;

// Finished tasks: sorted last by the two full listings and never taken for duplicates.
constexpr std::array kClosedStates{TaskState::done, TaskState::rejected, TaskState::abandoned};
// Left out of the active listing (abandoned tasks are listed).
constexpr std::array kNotActive{TaskState::done, TaskState::blocked, TaskState::paused, TaskState::rejected};

// "?, ?, ?" for `count` bound values.
std::string placeholders(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ", ?";
  return text;
}

// "'done', 'rejected', 'abandoned'". The names are the enumeration's own fixed identifiers, so
// writing them into the statement lets nothing from outside in.
template <std::size_t N>
std::string quotedStateNames(const std::array<TaskState, N>& states) {
  std::string text;
  for (TaskState state : states) {
    if (!text.empty()) text += ", ";
    text += "'";
    text += rawValue(state);
    text += "'";
  }
  return text;
}

// Display order: unfinished before finished, priority (none counts as 2), the state rank, newest
// first. Newest first ends in "id DESC": event times are whole seconds, so tasks added in one
// burst tie on created_at, and of those the task numbered last was added last. The id comes
// from the ledger itself, so a rebuilt projection breaks such ties exactly as the live one does.
const std::string kDisplayOrder = R"(
    ORDER BY
        CASE WHEN state IN ()" + quotedStateNames(kClosedStates) +
                                  R"() THEN 1 ELSE 0 END,
        COALESCE(priority, 2),
        CASE state
            WHEN 'running' THEN 0
            WHEN 'waitingForConfirmation' THEN 1
            WHEN 'continuing' THEN 2
            WHEN 'eligible' THEN 3
            WHEN 'queued' THEN 4
            WHEN 'captured' THEN 5
            WHEN 'reopened' THEN 6
            WHEN 'paused' THEN 7
            WHEN 'blocked' THEN 8
            WHEN 'prReady' THEN 9
            WHEN 'done' THEN 10
            WHEN 'rejected' THEN 11
            ELSE 12
        END,
        created_at DESC,
        id DESC
)";

// The strings joined here are built at program start in the order they are defined, so
// kDisplayOrder has to stay above its users. It begins with a line break, which keeps ORDER BY
// apart from the text before it.
const std::string kListAll = R"(
    SELECT * FROM tasks)" + kDisplayOrder;

const std::string kListByProject = R"(
    SELECT * FROM tasks
    WHERE project = ?)" + kDisplayOrder;

// SUBSTR counts from 1, so position 4 skips "VT-": "VT-0042" gives "0042" and the cast makes it
// 42. Comparing numbers matters once ids outgrow four digits, since as text "9999" would rank
// above "10000".
constexpr const char* kNextSequence = "SELECT MAX(CAST(SUBSTR(id, 4) AS INTEGER)) FROM tasks";

// Follows a link from the waiting task to the one it waits for. If A is blocked by B, the row is
// (A, blockedBy, B), and binding A finds B. The inner join drops a link whose other task has no
// row in tasks.
constexpr const char* kBlockedBy = R"(
    SELECT tasks.id, tasks.title, tasks.state
    FROM task_links
    JOIN tasks ON tasks.id = task_links.linked_task_id
    WHERE task_links.task_id = ? AND task_links.relation = ?
    ORDER BY tasks.created_at DESC, tasks.id DESC
)";

// Reads the same stored rows from the other end: with (A, blockedBy, B), binding B finds A. No
// reverse link has to exist for this.
constexpr const char* kBlocks = R"(
    SELECT tasks.id, tasks.title, tasks.state
    FROM task_links
    JOIN tasks ON tasks.id = task_links.task_id
    WHERE task_links.linked_task_id = ? AND task_links.relation = ?
    ORDER BY tasks.created_at DESC, tasks.id DESC
)";

constexpr const char* kGet = "SELECT * FROM tasks WHERE id = ?";
constexpr const char* kByState = "SELECT * FROM tasks WHERE state = ? ORDER BY created_at DESC, id DESC";
constexpr const char* kByStateAndProject =
    "SELECT * FROM tasks WHERE state = ? AND project = ? ORDER BY created_at DESC, id DESC";
// The number of placeholders comes from kNotActive itself, so adding a state there changes both
// the statement and the values listActive() binds.
const std::string kActive = "SELECT * FROM tasks WHERE state NOT IN (" + placeholders(kNotActive.size()) +
                            ") ORDER BY created_at DESC, id DESC";
constexpr const char* kCountByState = "SELECT COUNT(*) FROM tasks WHERE state = ?";
// The title takes the first placeholder and the closed states the rest, the order in which
// findActiveDuplicates() fills its arguments.
const std::string kActiveDuplicates =
    "SELECT * FROM tasks WHERE title = ? AND state NOT IN (" + placeholders(kClosedStates.size()) + ")";

// Bound for both directions; which id column a query matches decides whether it finds blockers or
// blocked tasks.
constexpr std::string_view kBlockedByRelation = "blockedBy";
constexpr std::string_view kDone = "done";

// Gives one value per state, to match placeholders() called with the size of the same array.
template <std::size_t N>
Arguments stateNames(const std::array<TaskState, N>& states) {
  Arguments names;
  for (TaskState s : states) names.emplace_back(rawValue(s));
  return names;
}

TaskDependencySummary summary(const Row& row) {
  return TaskDependencySummary{row.get<std::string>("id"), row.get<std::string>("title"),
                               row.get<std::string>("state")};
}

} // namespace

std::vector<TaskRow> TaskQueries::list() const {
  return database_.read([](Connection& db) { return db.fetchAll(kListAll, {}, &TaskRow::decode); });
}

std::vector<TaskRow> TaskQueries::list(const std::string& project) const {
  return database_.read([&](Connection& db) { return db.fetchAll(kListByProject, {project}, &TaskRow::decode); });
}

std::optional<TaskRow> TaskQueries::get(const TaskID& id) const {
  return database_.read([&](Connection& db) { return db.fetchOne(kGet, {id.rawValue()}, &TaskRow::decode); });
}

std::vector<TaskRow> TaskQueries::listByState(TaskState state) const {
  return database_.read([&](Connection& db) { return db.fetchAll(kByState, {rawValue(state)}, &TaskRow::decode); });
}

std::vector<TaskRow> TaskQueries::listByState(TaskState state, const std::string& project) const {
  return database_.read([&](Connection& db) {
    return db.fetchAll(kByStateAndProject, {rawValue(state), project}, &TaskRow::decode);
  });
}

std::vector<TaskRow> TaskQueries::listByStates(const std::vector<TaskState>& states) const {
  // With no states there is nothing to match, so the answer is empty without a read.
  if (states.empty()) return {};
  // The text depends on how many states are asked for: two give "IN (?, ?)". The names themselves
  // are bound, in the same number.
  std::string sql =
      "SELECT * FROM tasks WHERE state IN (" + placeholders(states.size()) + ") ORDER BY created_at DESC, id DESC";
  Arguments names;
  for (TaskState state : states) names.emplace_back(rawValue(state));
  return database_.read([&](Connection& db) { return db.fetchAll(sql, names, &TaskRow::decode); });
}

std::vector<TaskRow> TaskQueries::listWaitingForConfirmation() const {
  return listByState(TaskState::waitingForConfirmation);
}

std::vector<TaskRow> TaskQueries::listActive() const {
  return database_.read([](Connection& db) { return db.fetchAll(kActive, stateNames(kNotActive), &TaskRow::decode); });
}

std::int64_t TaskQueries::countByState(TaskState state) const {
  return database_.read([&](Connection& db) {
    // COUNT(*) yields exactly one row even when no task matches, so the result can be dereferenced
    // without a check.
    return *db.fetchOne(kCountByState, {rawValue(state)}, [](const Row& r) { return r.get<std::int64_t>(0); });
  });
}

std::int64_t TaskQueries::countRunning() const { return countByState(TaskState::running); }

std::int64_t TaskQueries::nextSequence() const {
  auto highest = database_.read([](Connection& db) {
    // Two kinds of absence meet here: MAX always yields a row, hence the dereference, but its
    // value is NULL when there are no tasks, hence the optional column.
    return *db.fetchOne(kNextSequence, {}, [](const Row& r) { return r.optional<std::int64_t>(0); });
  });
  // A highest number of 42 gives 43. Nothing is reserved by this read, so two calls with no task
  // added between them answer the same number.
  return highest ? *highest + 1 : 1;
}

std::vector<TaskRow> TaskQueries::findActiveDuplicates(const std::string& title) const {
  return database_.read([&](Connection& db) {
    Arguments args{title};
    for (auto& name : stateNames(kClosedStates)) args.push_back(std::move(name));
    return db.fetchAll(kActiveDuplicates, args, &TaskRow::decode);
  });
}

// Works on a connection that is already open, so both queries see the same state and
// linkContexts() can call it repeatedly within one read.
TaskLinkContext TaskQueries::linkContext(const std::string& id, Connection& db) {
  TaskLinkContext context;
  context.blockedBy = db.fetchAll(kBlockedBy, {id, kBlockedByRelation}, &summary);
  context.blocks = db.fetchAll(kBlocks, {id, kBlockedByRelation}, &summary);
  return context;
}

TaskLinkContext TaskQueries::linkContext(const TaskID& id) const {
  return database_.read([&](Connection& db) { return linkContext(id.rawValue(), db); });
}

std::map<std::string, TaskLinkContext> TaskQueries::linkContexts(const std::vector<std::string>& ids) const {
  return database_.read([&](Connection& db) {
    std::map<std::string, TaskLinkContext> contexts;
    // An id without links still gets an entry, with both lists empty. An id given twice is queried
    // twice and keeps one entry.
    for (const auto& id : ids) contexts[id] = linkContext(id, db);
    return contexts;
  });
}

bool TaskQueries::hasUnresolvedBlockers(const TaskID& taskID) const {
  return linkContext(taskID).hasUnresolvedBlockers();
}

std::vector<TaskDependencySummary> TaskQueries::unresolvedBlockers(const TaskID& taskID) const {
  std::vector<TaskDependencySummary> unresolved;
  // The loop keeps the whole returned context alive, not just its blockedBy list, so the blockers
  // can be moved out of it.
  for (auto& blocker : linkContext(taskID).blockedBy) {
    if (blocker.state != kDone) unresolved.push_back(std::move(blocker));
  }
  return unresolved;
}

} // namespace vorantide::core
