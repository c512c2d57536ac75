/*
 * Keeps the projection's place in the ledger as a single database row, and tells whether the
 * projection holds any data at all.
 */
#include "core/projection/ledger_position.h"

namespace vorantide::core {

namespace {

constexpr const char* kSelect = "SELECT file, byte_offset FROM ledger_position WHERE id = 1";
// The fixed id 1 makes the first write insert the row and each later one replace it, so there is
// never a second position.
constexpr const char* kUpsert =
    "INSERT INTO ledger_position (id, file, byte_offset) VALUES (1, ?, ?) "
    "ON CONFLICT (id) DO UPDATE SET file = excluded.file, byte_offset = excluded.byte_offset";
// The position row is left out on purpose: only derived data counts. LIMIT 1 ends the search at
// the first row found.
constexpr const char* kAnyRow = "SELECT 1 FROM tasks UNION ALL SELECT 1 FROM confirmations UNION ALL "
                                "SELECT 1 FROM task_links UNION ALL SELECT 1 FROM work_logs LIMIT 1";

} // namespace

std::optional<LedgerPosition> readLedgerPosition(platform::sqlite::Connection& db) {
  return db.fetchOne(kSelect, {}, [](const platform::sqlite::Row& row) {
    return LedgerPosition{row.get<std::string>(0), static_cast<std::uintmax_t>(row.get<std::int64_t>(1))};
  });
}

void writeLedgerPosition(platform::sqlite::Connection& db, const LedgerPosition& position) {
  // SQLite integers are signed 64-bit, hence the cast here and its reverse when reading.
  db.execute(kUpsert, {position.file, static_cast<std::int64_t>(position.offset)});
}

bool projectionIsEmpty(platform::sqlite::Connection& db) {
  return !db.fetchOne(kAnyRow, {}, [](const platform::sqlite::Row&) { return true; }).has_value();
}

} // namespace vorantide::core
