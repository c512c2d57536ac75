#pragma once

// The server's PostgreSQL schema and the start-up step that creates it. Every statement may run
// again on a database that already has its object, so each start runs them all; there is no
// schema version.

#include <boost/asio/awaitable.hpp>

#include <span>
#include <string_view>

namespace vorantide::platform::pg {
class Client;
}

namespace vorantide::server {

class PostgresSchema {
public:
  PostgresSchema() = delete;

  // Runs the statements in order, each as its own query, on one pooled connection with its
  // statement time-out lifted. The first failure ends the run with the client's error,
  // unchanged; what ran before it stays applied.
  static boost::asio::awaitable<void> migrate(platform::pg::Client& client);

private:
  static std::span<const std::string_view> statements();
};

} // namespace vorantide::server
