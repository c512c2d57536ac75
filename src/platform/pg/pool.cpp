#include "platform/pg/pool.h"

#include "platform/pg/connection_error.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace vorantide::platform::pg::detail {

namespace asio = boost::asio;

// A caller queued for a connection. Whoever serves it fills in what it gets under the pool's
// lock, then wakes it through the channel (outside the lock).
struct Waiter {
  explicit Waiter(asio::any_io_executor executor) : wakeUp(std::move(executor), 1) {}

  asio::experimental::concurrent_channel<void(boost::system::error_code)> wakeUp;
  bool served = false;
  std::unique_ptr<ConnectionImpl> connection; // an idle connection handed over
  bool mayOpen = false;                       // or room to open a new one
  bool poolClosed = false;                    // or the news that there will be none
};

Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<ConnectionImpl> connection)
    : pool_(std::move(pool)), connection_(std::move(connection)) {}

Lease::~Lease() {
  if (!pool_) return; // moved from
  if (connection_) {
    pool_->release(std::move(connection_));
  } else {
    pool_->placeFreed();
  }
}

Pool::Pool(std::vector<asio::any_io_executor> executors, ConnectionSettings settings, PoolOptions options,
           log::Logger logger)
    : executors_(std::move(executors)), settings_(std::move(settings)), options_(options), logger_(std::move(logger)) {
  if (options_.maxConnections == 0) options_.maxConnections = 1;
}

std::optional<Lease> Pool::tryAcquireIdle(const asio::execution_context* near) {
  std::unique_ptr<ConnectionImpl> connection;
  {
    std::lock_guard lock(mutex_);
    // An idle connection means nobody is queued: a returned one goes to the queue first.
    if (closed_ || idle_.empty()) return std::nullopt;
    // The most recently used one (its server process is the warmest) among those on the
    // caller's thread, else among all.
    auto taken = std::prev(idle_.end());
    if (near) {
      auto mine = std::find_if(idle_.rbegin(), idle_.rend(), [near](const auto& c) { return c->context() == near; });
      if (mine != idle_.rend()) taken = std::prev(mine.base());
    }
    connection = std::move(*taken);
    idle_.erase(taken);
  }
  if (connection->stillAlive()) return Lease(shared_from_this(), std::move(connection));
  discard(std::move(connection));
  return std::nullopt;
}

asio::awaitable<Lease> Pool::acquire() {
  const auto callerExecutor = co_await asio::this_coro::executor;
  if (auto lease = tryAcquireIdle(&asio::query(callerExecutor, asio::execution::context))) co_return std::move(*lease);
  std::unique_ptr<ConnectionImpl> connection;
  std::shared_ptr<Waiter> waiter;
  bool mayOpen = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw ConnectionError(ConnectionError::Kind::poolClosed, "");
    if (!idle_.empty()) {
      // The most recently used one: its server process is the warmest.
      connection = std::move(idle_.back());
      idle_.pop_back();
    } else if (open_ < options_.maxConnections) {
      ++open_;
      mayOpen = true;
    } else {
      waiter = std::make_shared<Waiter>(callerExecutor);
      waiters_.push_back(waiter);
    }
  }

  if (waiter) {
    const std::shared_ptr<Waiter> queued = waiter;
    Turn turn = co_await waitForTurn(queued, callerExecutor);
    connection = std::move(turn.connection);
    mayOpen = turn.mayOpen;
  }

  if (!mayOpen && connection->stillAlive()) co_return Lease(shared_from_this(), std::move(connection));
  // A session that ended while idle gives its place to a new one, and its taker keeps its turn.
  connection.reset();
  co_return co_await openCounted();
}

asio::awaitable<Pool::Turn> Pool::waitForTurn(std::shared_ptr<Waiter> waiter, asio::any_io_executor executor) {
  asio::steady_timer deadline(executor, options_.acquireTimeout);
  auto race = asio::experimental::make_parallel_group(waiter->wakeUp.async_receive(asio::deferred),
                                                      deadline.async_wait(asio::deferred));
  const asio::experimental::wait_for_one first;
  auto [order, receiveError, timerError] = co_await race.async_wait(first, asio::use_awaitable);
  const bool timedOut = order[0] == 1 && !timerError;
  std::unique_lock lock(mutex_);
  if (!waiter->served) {
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
    const std::size_t stillWaiting = waiters_.size();
    lock.unlock();
    if (!timedOut) throw boost::system::system_error(asio::error::operation_aborted);
    const std::string waited = std::to_string(options_.acquireTimeout.count());
    logger_.warning("Database connection pool exhausted: no connection came free in time",
                    {{"db.pool.max_connections", std::to_string(options_.maxConnections)},
                     {"db.pool.wait_ms", waited},
                     {"db.pool.waiting", std::to_string(stillWaiting)}});
    throw ConnectionError(ConnectionError::Kind::poolExhausted,
                          "all " + std::to_string(options_.maxConnections) + " in use for " + waited + " ms");
  }
  lock.unlock();
  if (receiveError && !timedOut) {
    // Cancelled, though served in the same instant: pass on what we were given.
    if (waiter->connection)
      release(std::move(waiter->connection));
    else if (waiter->mayOpen)
      placeFreed();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  // Served, even if the limit ran out in that same instant: what we were given is ours.
  if (waiter->poolClosed) throw ConnectionError(ConnectionError::Kind::poolClosed, "");
  co_return Turn{std::move(waiter->connection), waiter->mayOpen};
}

asio::awaitable<std::unique_ptr<ConnectionImpl>> Pool::openNew() {
  const auto& executor = executors_[nextExecutor_.fetch_add(1, std::memory_order_relaxed) % executors_.size()];
  std::unique_ptr<ConnectionImpl> connection = co_await ConnectionImpl::open(executor, settings_, options_, logger_);
  // Said once, with the first session (at start): the server serves all the same, and no request
  // fails for it.
  const std::optional<std::string> why = connection->identity().whyLostSessionsStay();
  if (why && !warnedSessionsStay_.exchange(true)) {
    logger_.warning("The server process of a lost database session cannot be ended; a lost session may hold its "
                    "locks until PostgreSQL ends it",
                    {{"reason", *why}});
  }
  co_return connection;
}

asio::awaitable<Lease> Pool::openCounted() {
  std::unique_ptr<ConnectionImpl> connection;
  std::exception_ptr failure;
  try {
    connection = co_await openNew();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    placeFreed();
    std::rethrow_exception(failure);
  }
  co_return Lease(shared_from_this(), std::move(connection));
}

asio::awaitable<void> Pool::renew(Lease& lease) {
  // The place stays counted as open meanwhile: nobody can take it between the two.
  lease.connection_.reset();
  std::unique_ptr<ConnectionImpl> connection;
  std::exception_ptr failure;
  try {
    bool closed = false;
    {
      std::lock_guard lock(mutex_);
      closed = closed_;
    }
    if (closed) throw ConnectionError(ConnectionError::Kind::poolClosed, "");
    connection = co_await openNew();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  lease.connection_ = std::move(connection);
}

void Pool::release(std::unique_ptr<ConnectionImpl> connection) {
  if (!connection->reusable()) {
    discard(std::move(connection));
    return;
  }
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      if (waiters_.empty()) {
        idle_.push_back(std::move(connection));
        return;
      }
      waiter = std::move(waiters_.front());
      waiters_.pop_front();
      waiter->served = true;
      waiter->connection = std::move(connection);
    }
  }
  if (waiter) {
    waiter->wakeUp.try_send(boost::system::error_code{});
    return;
  }
  discard(std::move(connection));
}

void Pool::discard(std::unique_ptr<ConnectionImpl> connection) {
  connection.reset();
  placeFreed();
}

void Pool::placeFreed() {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    --open_;
    if (closed_ || waiters_.empty()) return;
    waiter = std::move(waiters_.front());
    waiters_.pop_front();
    waiter->served = true;
    waiter->mayOpen = true;
    ++open_;
  }
  waiter->wakeUp.try_send(boost::system::error_code{});
}

void Pool::close() {
  std::vector<std::unique_ptr<ConnectionImpl>> idle;
  std::deque<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    idle.swap(idle_);
    waiters.swap(waiters_);
    open_ -= idle.size();
    for (auto& waiter : waiters) {
      waiter->served = true;
      waiter->poolClosed = true;
    }
  }
  idle.clear();
  for (auto& waiter : waiters) waiter->wakeUp.try_send(boost::system::error_code{});
}

std::chrono::milliseconds Pool::outcomeWait() const {
  if (options_.outcomeWait) return *options_.outcomeWait;
  if (options_.statementTimeout.count() > 0) return options_.statementTimeout;
  return std::chrono::milliseconds{30'000};
}

PoolStats Pool::stats() const {
  std::lock_guard lock(mutex_);
  return PoolStats{open_, idle_.size(), waiters_.size()};
}

} // namespace vorantide::platform::pg::detail
