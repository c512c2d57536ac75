/*
 * Reads and writes rows of task_links with fixed SQL on the connection the caller passes in. The
 * three text columns together identify a link, which leaves created_at as the one value an update
 * can change.
 */
#include "core/projection/task_link_row.h"

namespace vorantide::core {

namespace {

using platform::sqlite::Connection;
using platform::sqlite::Row;

constexpr const char* kInsert =
    "INSERT INTO task_links (task_id, relation, linked_task_id, created_at) VALUES (?, ?, ?, ?)";
// Binds created_at before the key, unlike kInsert, so update() has to list its arguments in this
// order.
constexpr const char* kUpdate =
    "UPDATE task_links SET created_at = ? WHERE task_id = ? AND relation = ? AND linked_task_id = ?";
constexpr const char* kFetchOne = "SELECT * FROM task_links WHERE task_id = ? AND relation = ? AND linked_task_id = ?";
constexpr const char* kFetchAll = "SELECT * FROM task_links ORDER BY task_id, relation, linked_task_id";

} // namespace

TaskLinkRow TaskLinkRow::decode(const Row& row) {
  return TaskLinkRow{
      .taskId = row.get<std::string>("task_id"),
      .relation = row.get<std::string>("relation"),
      .linkedTaskId = row.get<std::string>("linked_task_id"),
      .createdAt = row.get<platform::time::Timestamp>("created_at"),
  };
}

void TaskLinkRow::insert(Connection& db) const { db.execute(kInsert, {taskId, relation, linkedTaskId, createdAt}); }

// SQLite counts a matched row as changed even when created_at stays the same, so false means the
// link does not exist.
bool TaskLinkRow::update(Connection& db) const {
  return db.execute(kUpdate, {createdAt, taskId, relation, linkedTaskId}) > 0;
}

// Updating first gives an existing link the new created_at, where a plain insert would fail on its
// key.
void TaskLinkRow::save(Connection& db) const {
  if (!update(db)) insert(db);
}

std::optional<TaskLinkRow> TaskLinkRow::fetchOne(Connection& db, const std::string& taskId, const std::string& relation,
                                                 const std::string& linkedTaskId) {
  return db.fetchOne(kFetchOne, {taskId, relation, linkedTaskId}, &TaskLinkRow::decode);
}

std::vector<TaskLinkRow> TaskLinkRow::fetchAll(Connection& db) {
  return db.fetchAll(kFetchAll, {}, &TaskLinkRow::decode);
}

} // namespace vorantide::core
