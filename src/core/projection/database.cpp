/*
 * Opens the projection database and brings its schema up to date before anyone can query it; both
 * the file and the in-memory variant end in the private constructor, which runs the migrations.
 */
#include "core/projection/database.h"

#include "core/projection/projection_schema.h"

namespace vorantide::core {

namespace {

constexpr const char* kSetSessionID = "UPDATE tasks SET session_id = ?, updated_at = ? WHERE id = ?";

} // namespace

Database::Database(platform::sqlite::Database dbQueue) : dbQueue_(std::move(dbQueue)) {
  projectionMigrator().migrate(dbQueue_);
}

Database::Database(const std::string& path) : Database(platform::sqlite::Database::open(path)) {}

Database Database::inMemory() { return Database(platform::sqlite::Database::inMemory()); }

void Database::setSessionID(const std::string& sessionID, const std::string& taskID,
                            platform::time::Timestamp timestamp) const {
  // The values follow the placeholders, not the parameter list: the task id comes last.
  dbQueue_.write([&](platform::sqlite::Connection& db) { db.execute(kSetSessionID, {sessionID, timestamp, taskID}); });
}

} // namespace vorantide::core
