#pragma once

// The limits of a Client's pool and of the sessions it opens.

#include <chrono>
#include <cstddef>

namespace vorantide::platform::pg {

struct PoolOptions {
  std::size_t maxConnections = 16;
  // From the start of a connection attempt (name resolution included) to a ready session.
  std::chrono::milliseconds connectTimeout{10'000};
  // How long a caller waits for a connection while all of them are lent out; then it is refused
  // with ConnectionError::poolExhausted and the pool logs a warning.
  std::chrono::milliseconds acquireTimeout{10'000};
  // The sessions' statement_timeout: the server cancels a statement (lock waits included) that
  // runs longer, with SQLSTATE 57014. Zero leaves the server's own setting.
  std::chrono::milliseconds statementTimeout{30'000};
  // TCP keepalives of the sessions, so that a peer that vanished is noticed even while a
  // statement waits for its answer: the first probe after keepaliveIdle of silence, then one
  // every keepaliveInterval, the connection dropped after keepaliveCount unanswered ones. Data
  // sent and left unacknowledged for that same total is given up on too (tcp_user_timeout),
  // since keepalives stay silent while anything is unacknowledged.
  std::chrono::seconds keepaliveIdle{15};
  std::chrono::seconds keepaliveInterval{5};
  int keepaliveCount = 3;
};

} // namespace vorantide::platform::pg
