#pragma once

// The limits of a Client's pool and of the sessions it opens.

#include <chrono>
#include <cstddef>
#include <optional>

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
  // The sessions' idle_in_transaction_session_timeout: the server ends a session that sits in a
  // transaction without a statement for longer, which rolls the transaction back and frees its
  // locks. Between two statements of a transaction a live client only reads the answer and
  // builds the next one (microseconds to milliseconds), so a transaction idle for seconds
  // belongs to a client that is gone or frozen, and every creation queues behind the locks it
  // holds; a live client that froze that long finds its session ended before COMMIT was sent and
  // runs the transaction again. Zero leaves the server's own setting.
  std::chrono::milliseconds idleInTransactionTimeout{5'000};
  // How long the outcome of a transaction in doubt (its session lost after COMMIT was sent) is
  // asked of the database, which may be restarting meanwhile, before it is given up as unknown.
  // None: the statement time-out (or 30 s when that is zero), the time any statement may take.
  std::optional<std::chrono::milliseconds> outcomeWait;
  // Once a transaction's COMMIT is out, a caller that gives up (a request whose deadline passed)
  // no longer stops the wait for its answer, nor the settlement of its outcome when the session
  // is lost: only the answer says whether the change was made, and a caller told "failed" about
  // a stored change may well make it twice. They go on until this long after COMMIT went out,
  // then the outcome is given up as unknown and the transaction's id logged.
  std::chrono::milliseconds commitGrace{5'000};
  // TCP keepalives of the sessions, so that a peer that vanished is noticed even while a
  // statement waits for its answer: the first probe after keepaliveIdle of silence, then one
  // every keepaliveInterval, the connection dropped after keepaliveCount unanswered ones. Data
  // sent and left unacknowledged for that same total is given up on too (tcp_user_timeout),
  // since keepalives stay silent while anything is unacknowledged. The server is given the same
  // settings for its side of the sessions, so that it too gives up on a client that vanished
  // (and ends the session, freeing its locks) instead of waiting for it for hours.
  std::chrono::seconds keepaliveIdle{15};
  std::chrono::seconds keepaliveInterval{5};
  int keepaliveCount = 3;
};

} // namespace vorantide::platform::pg
