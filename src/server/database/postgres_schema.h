#pragma once

// The server's PostgreSQL schema and the start-up step that creates it. Every statement may run
// again on a database that already has its object; a start runs those whose object the catalog
// lacks. There is no schema version.

#include <boost/asio/awaitable.hpp>

#include <cstdint>

namespace vorantide::platform::pg {
class Client;
}

namespace vorantide::server {

class PostgresSchema {
public:
  PostgresSchema() = delete;

  // The session-level advisory lock a run holds from start to end, so that processes starting
  // together against one database migrate it one after another. Distinct from the task-number
  // lock (48434) and the event-append lock (48435).
  static constexpr std::int64_t kMigrationLockKey = 48436;

  // On one pooled session with its statement time-out lifted: waits for the migration lock
  // (however long another process's run takes), then takes the statements in order, each as its
  // own query, running one only when the catalog says its object is missing. A statement's wait
  // for its table's lock is cut short and tried again after a pause, with a warning naming the
  // table, for as long as it takes; so a start holds up the requests of servers already serving
  // for no longer than that short wait. Then it releases the lock and restores the session's
  // time-outs. Any other failure ends the run with the client's error, unchanged; what ran before
  // it stays applied, and the session is closed rather than pooled, so that the lock and the
  // changed time-outs go with it.
  static boost::asio::awaitable<void> migrate(platform::pg::Client& client);
};

} // namespace vorantide::server
