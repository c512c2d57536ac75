#pragma once

// Turns ledger events into projection rows. The only code that derives rows from events, both
// live (right after an event is appended) and when the projection is rebuilt from the ledger.
//
// What it writes depends only on the event and the projection: it never reads the clock (every
// time it stores comes from the event), checks no state transition and no task's existence.

#include "core/models/event.h"
#include "core/projection/database.h"
#include "platform/sqlite/connection.h"

namespace vorantide::core {

class Reducer {
public:
  explicit Reducer(Database database) : database_(std::move(database)) {}

  // Applies one event in one write: all of its changes are committed or none; errors of the
  // SQLite layer (a foreign key naming a task without a row, say) are rethrown.
  void apply(const Event& event);

  // The changes of one event on a connection the caller already holds inside a write.
  static void apply(const Event& event, platform::sqlite::Connection& db);

  Database& database() { return database_; }

private:
  Database database_;
};

} // namespace vorantide::core
