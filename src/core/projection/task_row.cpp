/*
 * Moves whole tasks between TaskRow values and the tasks table, on a connection supplied by the
 * caller. Writing binds by position and reading goes by column name, so a new column needs a place
 * in both statements, in columnValues() and in decode(). insert() and update() share
 * columnValues() and differ in where they put the id.
 */
#include "core/projection/task_row.h"

namespace vorantide::core {

namespace {

using platform::sqlite::Arguments;
using platform::sqlite::Connection;
using platform::sqlite::Row;

// The id comes first and the other 20 columns follow in the order of columnValues(). Values are
// matched by position alone, so two text columns swapped on one side would be stored in each
// other's place without an error.
constexpr const char* kInsert =
    "INSERT INTO tasks (id, title, body, original_body, source, type, project, state, repo_path, branch, "
    "related_files, logs, priority, session_id, is_today_must_finish, is_auto_executable, execution_source, "
    "creator, assignee, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr const char* kUpdate =
    "UPDATE tasks SET title = ?, body = ?, original_body = ?, source = ?, type = ?, project = ?, state = ?, "
    "repo_path = ?, branch = ?, related_files = ?, logs = ?, priority = ?, session_id = ?, "
    "is_today_must_finish = ?, is_auto_executable = ?, execution_source = ?, creator = ?, assignee = ?, "
    "created_at = ?, updated_at = ? WHERE id = ?";

constexpr const char* kFetchOne = "SELECT * FROM tasks WHERE id = ?";
// Ids compare as text, so "VT-10000" comes before "VT-9999".
constexpr const char* kFetchAll = "SELECT * FROM tasks ORDER BY id";

// Every column but the id, in the order of kUpdate.
Arguments columnValues(const TaskRow& r) {
  return {r.title,
          r.body,
          r.originalBody,
          r.source,
          r.type,
          r.project,
          r.state,
          r.repoPath,
          r.branch,
          r.relatedFiles,
          r.logs,
          r.priority,
          r.sessionId,
          r.isTodayMustFinish,
          r.isAutoExecutable,
          r.executionSource,
          r.creator,
          r.assignee,
          r.createdAt,
          r.updatedAt};
}

} // namespace

TaskRow TaskRow::decode(const Row& row) {
  using platform::time::Timestamp;
  // Columns behind optional fields may be NULL or left out of the query; those read with get are
  // required.
  return TaskRow{
      .id = row.get<std::string>("id"),
      .title = row.get<std::string>("title"),
      .body = row.get<std::string>("body"),
      .originalBody = row.get<std::string>("original_body"),
      .source = row.get<std::string>("source"),
      .type = row.get<std::string>("type"),
      .project = row.get<std::string>("project"),
      .state = row.get<std::string>("state"),
      .repoPath = row.optionalIfPresent<std::string>("repo_path"),
      .branch = row.optionalIfPresent<std::string>("branch"),
      .relatedFiles = row.optionalIfPresent<std::string>("related_files"),
      .logs = row.optionalIfPresent<std::string>("logs"),
      .priority = row.optionalIfPresent<std::int64_t>("priority"),
      .sessionId = row.optionalIfPresent<std::string>("session_id"),
      .isTodayMustFinish = row.get<bool>("is_today_must_finish"),
      .isAutoExecutable = row.get<bool>("is_auto_executable"),
      .executionSource = row.optionalIfPresent<std::string>("execution_source"),
      .creator = row.optionalIfPresent<std::string>("creator"),
      .assignee = row.optionalIfPresent<std::string>("assignee"),
      .createdAt = row.get<Timestamp>("created_at"),
      .updatedAt = row.get<Timestamp>("updated_at"),
  };
}

void TaskRow::insert(Connection& db) const {
  // The id goes in front here because kInsert names it first.
  Arguments args{id};
  Arguments rest = columnValues(*this);
  args.insert(args.end(), rest.begin(), rest.end());
  db.execute(kInsert, args);
}

bool TaskRow::update(Connection& db) const {
  Arguments args = columnValues(*this);
  // The id goes last because it fills the WHERE clause of kUpdate.
  args.emplace_back(id);
  return db.execute(kUpdate, args) > 0;
}

// An update replaces every column, empty optionals included, so saving a row read without some of
// its columns clears them in the table.
void TaskRow::save(Connection& db) const {
  if (!update(db)) insert(db);
}

std::optional<TaskRow> TaskRow::fetchOne(Connection& db, const std::string& id) {
  return db.fetchOne(kFetchOne, {id}, &TaskRow::decode);
}

std::vector<TaskRow> TaskRow::fetchAll(Connection& db) { return db.fetchAll(kFetchAll, {}, &TaskRow::decode); }

} // namespace vorantide::core
