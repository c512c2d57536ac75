/*
 * Moves confirmation records between memory and the `confirmations` table. Reads go through
 * decode, which finds columns by name, while the writes bind their values by position, so each
 * argument list must keep the order of its SQL text. Saving tries an update first and falls back
 * to an insert.
 */
#include "core/projection/confirmation_row.h"

namespace vorantide::core {

namespace {

using platform::sqlite::Connection;
using platform::sqlite::Row;
using platform::time::Timestamp;

constexpr const char* kInsert =
    "INSERT INTO confirmations (id, task_id, plan, changes, status, rejection_reason, created_at, resolved_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
// The id is the last placeholder here but the first in the insert.
constexpr const char* kUpdate =
    "UPDATE confirmations SET task_id = ?, plan = ?, changes = ?, status = ?, rejection_reason = ?, "
    "created_at = ?, resolved_at = ? WHERE id = ?";
constexpr const char* kFetchOne = "SELECT * FROM confirmations WHERE id = ?";
constexpr const char* kFetchAll = "SELECT * FROM confirmations ORDER BY id";

} // namespace

ConfirmationRow ConfirmationRow::decode(const Row& row) {
  return ConfirmationRow{
      .id = row.optionalIfPresent<std::int64_t>("id"),
      .taskId = row.get<std::string>("task_id"),
      .plan = row.get<std::string>("plan"),
      .changes = row.get<std::string>("changes"),
      .status = row.get<std::string>("status"),
      .rejectionReason = row.optionalIfPresent<std::string>("rejection_reason"),
      .createdAt = row.get<Timestamp>("created_at"),
      .resolvedAt = row.optionalIfPresent<Timestamp>("resolved_at"),
  };
}

std::int64_t ConfirmationRow::insert(Connection& db) const {
  // An absent id is bound as NULL, which makes SQLite assign one to the INTEGER PRIMARY KEY
  // column.
  db.execute(kInsert, {id, taskId, plan, changes, status, rejectionReason, createdAt, resolvedAt});
  return db.lastInsertRowID();
}

bool ConfirmationRow::update(Connection& db) const {
  if (!id) return false;
  // A matched row counts even if its values stay the same, so false really means that no row has
  // this id.
  return db.execute(kUpdate, {taskId, plan, changes, status, rejectionReason, createdAt, resolvedAt, *id}) > 0;
}

void ConfirmationRow::save(Connection& db) const {
  // A record with an id that is not stored yet is inserted under that same id.
  if (!update(db)) insert(db);
}

std::optional<ConfirmationRow> ConfirmationRow::fetchOne(Connection& db, std::int64_t id) {
  return db.fetchOne(kFetchOne, {id}, &ConfirmationRow::decode);
}

std::vector<ConfirmationRow> ConfirmationRow::fetchAll(Connection& db) {
  return db.fetchAll(kFetchAll, {}, &ConfirmationRow::decode);
}

} // namespace vorantide::core
