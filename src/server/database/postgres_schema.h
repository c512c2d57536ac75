#pragma once

// The server's PostgreSQL schema and the start-up step that creates it. Every statement may run
// again on a database that already has its object, so each start runs them all; there is no
// schema version.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string_view>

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
  // (however long another process's run takes), runs the statements in order, each as its own
  // query, releases the lock and restores the session's time-out. The first failure ends the run
  // with the client's error, unchanged; what ran before it stays applied, and the session is
  // closed rather than pooled, so that the lock and the lifted time-out go with it.
  static boost::asio::awaitable<void> migrate(platform::pg::Client& client);

private:
  static std::span<const std::string_view> statements();
};

} // namespace vorantide::server
