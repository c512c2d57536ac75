/*
 * Stores and reads work log entries on the caller's connection. The id is optional: an entry
 * without one is new, and the database numbers it on insert.
 */
#include "core/projection/work_log_row.h"

namespace vorantide::core {

namespace {

using platform::sqlite::Connection;
using platform::sqlite::Row;

constexpr const char* kInsert =
    "INSERT INTO work_logs (id, task_id, timestamp, summary, git_stats) VALUES (?, ?, ?, ?, ?)";
constexpr const char* kUpdate =
    "UPDATE work_logs SET task_id = ?, timestamp = ?, summary = ?, git_stats = ? WHERE id = ?";
constexpr const char* kFetchOne = "SELECT * FROM work_logs WHERE id = ?";
constexpr const char* kFetchAll = "SELECT * FROM work_logs ORDER BY id";

} // namespace

WorkLogRow WorkLogRow::decode(const Row& row) {
  return WorkLogRow{
      .id = row.optionalIfPresent<std::int64_t>("id"),
      .taskId = row.get<std::string>("task_id"),
      .timestamp = row.get<platform::time::Timestamp>("timestamp"),
      .summary = row.get<std::string>("summary"),
      .gitStats = row.optionalIfPresent<std::string>("git_stats"),
  };
}

std::int64_t WorkLogRow::insert(Connection& db) const {
  // An empty id is bound as NULL, which makes the database choose the number that the next line
  // reads back.
  db.execute(kInsert, {id, taskId, timestamp, summary, gitStats});
  return db.lastInsertRowID();
}

bool WorkLogRow::update(Connection& db) const {
  // An entry without an id cannot match a stored row, so save() goes on to insert it.
  if (!id) return false;
  return db.execute(kUpdate, {taskId, timestamp, summary, gitStats, *id}) > 0;
}

// The number assigned by insert() is dropped and this object's id stays empty, so saving it again
// adds a second entry.
void WorkLogRow::save(Connection& db) const {
  if (!update(db)) insert(db);
}

std::optional<WorkLogRow> WorkLogRow::fetchOne(Connection& db, std::int64_t id) {
  return db.fetchOne(kFetchOne, {id}, &WorkLogRow::decode);
}

std::vector<WorkLogRow> WorkLogRow::fetchAll(Connection& db) { return db.fetchAll(kFetchAll, {}, &WorkLogRow::decode); }

} // namespace vorantide::core
