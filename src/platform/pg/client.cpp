#include "platform/pg/client.h"

#include "platform/pg/pool.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>

namespace vorantide::platform::pg {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kBegin = "BEGIN ISOLATION LEVEL READ COMMITTED";
constexpr std::string_view kCommit = "COMMIT";
constexpr std::string_view kRollback = "ROLLBACK";
} // namespace

asio::awaitable<Result> Connection::execute(std::string sql, std::vector<Param> params,
                                            std::optional<log::Logger> logger) {
  co_return co_await impl_.execute(sql, params, logger ? *logger : logger_);
}

asio::awaitable<std::vector<Result>> Connection::pipeline(Pipeline statements, std::optional<log::Logger> logger) {
  co_return co_await impl_.executePipeline(statements.statements(), logger ? *logger : logger_);
}

void Connection::discard() { impl_.markBroken(); }

Client::Client(asio::any_io_executor executor, ConnectionSettings settings, PoolOptions options, log::Logger logger)
    : Client(std::vector<asio::any_io_executor>{std::move(executor)}, std::move(settings), options, std::move(logger)) {}

Client::Client(std::vector<asio::any_io_executor> executors, ConnectionSettings settings, PoolOptions options,
               log::Logger logger)
    : pool_(std::make_shared<detail::Pool>(std::move(executors), std::move(settings), options, std::move(logger))) {
  if (pool_->executorCount() == 0) throw std::invalid_argument("a PostgreSQL client needs an executor");
}

Client::~Client() { pool_->close(); }

void Client::close() { pool_->close(); }

PoolStats Client::stats() const { return pool_->stats(); }

asio::awaitable<Result> Client::execute(std::string sql, std::vector<Param> params,
                                        std::optional<log::Logger> logger) {
  const auto executor = co_await asio::this_coro::executor;
  std::optional<detail::Lease> lease = pool_->tryAcquireIdle(&asio::query(executor, asio::execution::context));
  if (!lease) lease.emplace(co_await pool_->acquire());
  co_return co_await lease->connection().execute(sql, params, logger ? *logger : pool_->logger());
}

asio::awaitable<void> Client::runWithConnection(std::optional<log::Logger> logger, Body body) {
  auto lease = co_await pool_->acquire();
  Connection connection(lease.connection(), logger ? *logger : pool_->logger());
  co_await body(connection);
}

asio::awaitable<void> Client::runTransaction(std::optional<log::Logger> logger, Body body) {
  auto lease = co_await pool_->acquire();
  const log::Logger& log = logger ? *logger : pool_->logger();
  const bool finished = co_await runTransactionBeside(lease.connection(), log, body, false);
  if (finished) co_return;
  // The session was gone before the transaction's first statement was answered: nothing of it
  // can have committed and the body saw no result, so it runs once more, on a new session. (A
  // session that died idle, after the look the pool takes at it, then costs no request.)
  log.warning("The database session was lost before the transaction's first answer; running it again on a new one");
  co_await pool_->renew(lease);
  co_await runTransactionBeside(lease.connection(), log, body, true);
}

asio::awaitable<bool> Client::runTransactionBeside(detail::ConnectionImpl& impl, const log::Logger& logger,
                                                   const Body& body, bool lastAttempt) {
  // A transaction's locks are held from its first statement to its COMMIT, so every hand-off
  // between its round trips delays everyone queued behind them. Awaited from another thread, each
  // answer would wake the socket's thread and then the caller's; run there instead, the answers
  // resume the body where they arrive, and the two hand-offs left (there and back) fall outside
  // the transaction.
  const auto caller = co_await asio::this_coro::executor;
  if (&asio::query(caller, asio::execution::context) == impl.context()) {
    const bool finished = co_await runTransactionOn(impl, logger, body, lastAttempt);
    co_return finished;
  }
  asio::awaitable<bool> attempt = runTransactionOn(impl, logger, body, lastAttempt);
  asio::awaitable<bool> there = asio::co_spawn(impl.executor(), std::move(attempt), asio::use_awaitable);
  const bool finished = co_await std::move(there);
  co_return finished;
}

asio::awaitable<bool> Client::runTransactionOn(detail::ConnectionImpl& impl, const log::Logger& logger,
                                               const Body& body, bool lastAttempt) {
  Connection connection(impl, logger);
  const std::vector<Param> none;

  // BEGIN goes out with the body's first statement, saving a round trip.
  impl.deferBegin(std::string(kBegin));
  std::exception_ptr failure;
  try {
    co_await body(connection);
  } catch (...) {
    failure = std::current_exception();
  }
  if (impl.beginDeferred()) {
    // The body sent nothing: there is no transaction to end.
    impl.dropDeferredBegin();
    if (failure) throw TransactionError(TransactionError::Kind::bodyFailed, failure);
    co_return true;
  }
  // Whatever the body made of the lost session, COMMIT was never sent.
  const bool lostUnanswered =
      impl.health() == detail::SessionHealth::lost && impl.opening() < detail::BatchState::answered;
  if (!lastAttempt && lostUnanswered) co_return false;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const detail::BeginFailed& e) {
      throw TransactionError(TransactionError::Kind::beginFailed, e.cause());
    } catch (...) {
    }
    std::exception_ptr rollbackError;
    // A broken connection is closed when the lease ends, and the server rolls back with it.
    if (impl.health() == detail::SessionHealth::sound) {
      try {
        co_await impl.execute(std::string(kRollback), none, logger);
      } catch (...) {
        rollbackError = std::current_exception();
      }
    }
    throw TransactionError(TransactionError::Kind::bodyFailed, failure, rollbackError);
  }

  Result commit;
  try {
    commit = co_await impl.execute(std::string(kCommit), none, logger);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) throw TransactionError(TransactionError::Kind::commitFailed, failure);
  // A statement of the body failed and the body went on: the server answers COMMIT with a
  // rollback, which must not pass for success.
  if (commit.commandTag() == "ROLLBACK") {
    throw TransactionError(TransactionError::Kind::commitFailed,
                           std::make_exception_ptr(ServerError(std::string(sqlstate::inFailedTransaction), "ERROR",
                                                               "the transaction was rolled back because a statement "
                                                               "in it failed")));
  }
  co_return true;
}

} // namespace vorantide::platform::pg
