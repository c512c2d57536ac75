#pragma once

// The connection pool behind Client. Internal to platform/pg.

#include "platform/log/logger.h"
#include "platform/pg/connection_impl.h"
#include "platform/pg/connection_settings.h"
#include "platform/pg/pool_options.h"
#include "platform/pg/pool_stats.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vorantide::platform::pg::detail {

class Pool;
struct Waiter;

// A place in the pool and the connection lent out in it; gives the connection back to the pool
// when it goes, whatever state it is in, or the place alone when a renewal left it without one.
class Lease {
public:
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<ConnectionImpl> connection);
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  ConnectionImpl& connection() { return *connection_; }
  bool hasConnection() const { return connection_ != nullptr; }

private:
  friend class Pool;
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<ConnectionImpl> connection_;
};

class Pool : public std::enable_shared_from_this<Pool> {
public:
  friend class Lease;
  // New connections are opened on the executors in turn, so that their I/O is spread over the
  // threads behind them.
  Pool(std::vector<boost::asio::any_io_executor> executors, ConnectionSettings settings, PoolOptions options,
       log::Logger logger);

  // An idle connection at once, or none; never waits. One whose socket `near` watches comes
  // first: its answers then resume a caller running there without a hop to another thread.
  std::optional<Lease> tryAcquireIdle(const boost::asio::execution_context* near = nullptr);
  // Waits, first come first served, for an idle connection or for room to open one; gives up
  // after options.acquireTimeout with ConnectionError::poolExhausted, and logs it.
  boost::asio::awaitable<Lease> acquire();
  // Closes the lease's connection and opens a new one in its place, so the holder keeps its
  // turn. When the new one cannot be opened, the error is thrown and the lease keeps its place
  // without a connection, for another renewal or to give back.
  boost::asio::awaitable<void> renew(Lease& lease);
  // Keeps the connection for the next caller when it is fit for that, closes it otherwise.
  void release(std::unique_ptr<ConnectionImpl> connection);
  void close();
  PoolStats stats() const;

  const log::Logger& logger() const { return logger_; }
  // How long a transaction in doubt is asked about (PoolOptions::outcomeWait).
  std::chrono::milliseconds outcomeWait() const;
  std::chrono::milliseconds commitGrace() const { return options_.commitGrace; }
  std::size_t executorCount() const { return executors_.size(); }

private:
  // What a queued caller was given: an idle connection, or room to open one.
  struct Turn {
    std::unique_ptr<ConnectionImpl> connection;
    bool mayOpen = false;
  };
  // Waits in the queue, for at most options.acquireTimeout.
  boost::asio::awaitable<Turn> waitForTurn(std::shared_ptr<Waiter> waiter, boost::asio::any_io_executor executor);
  boost::asio::awaitable<Lease> openCounted();
  boost::asio::awaitable<std::unique_ptr<ConnectionImpl>> openNew();
  // A connection closed or never opened: its place goes to the first waiter, if any.
  void placeFreed();
  void discard(std::unique_ptr<ConnectionImpl> connection);

  std::vector<boost::asio::any_io_executor> executors_;
  std::atomic<std::size_t> nextExecutor_{0};
  ConnectionSettings settings_;
  PoolOptions options_;
  log::Logger logger_;

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<ConnectionImpl>> idle_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::size_t open_ = 0;
  bool closed_ = false;
  // Whether the start's warning that lost sessions' processes cannot be ended was given.
  std::atomic<bool> warnedSessionsStay_{false};
};

} // namespace vorantide::platform::pg::detail
