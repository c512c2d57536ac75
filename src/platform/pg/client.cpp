/*
 * Routes statements and transaction bodies to pooled sessions. Client takes a lease from the pool
 * for each call, and the lease stays in the coroutine's frame until the call ends. Lone statements
 * go straight to the leased session, with at most one rerun; transaction bodies get a Connection
 * tied to a run, which sends their statements itself. The rerun decisions are made here, from the
 * session's health or from the outcome the run reports.
 */
#include "platform/pg/client.h"

#include "platform/pg/pool.h"
#include "platform/pg/transaction_run.h"

#include <boost/asio/this_coro.hpp>

#include <stdexcept>

namespace vorantide::platform::pg {

namespace asio = boost::asio;

asio::awaitable<Result> Connection::execute(std::string sql, std::vector<Param> params,
                                            std::optional<log::Logger> logger) {
  const log::Logger& log = logger ? *logger : logger_;
  // Without a run there is no transaction to open or follow, so the statement goes directly to the
  // session.
  if (!run_) co_return co_await impl_.execute(sql, params, log);
  // Holds pointers to this coroutine's own parameters, which stay alive in its frame until the run
  // has answered.
  const std::vector<detail::ConnectionImpl::StatementRef> one{{&sql, &params}};
  std::vector<Result> results = co_await run_->execute(one, log);
  co_return std::move(results.front());
}

asio::awaitable<std::vector<Result>> Connection::pipeline(Pipeline statements, std::optional<log::Logger> logger) {
  const log::Logger& log = logger ? *logger : logger_;
  const std::vector<Pipeline::Statement>& list = statements.statements();
  if (!run_) co_return co_await impl_.executePipeline(list, log);
  // Returns before the run is involved, so an empty pipeline does not count as the body's first
  // statement.
  if (list.empty()) co_return std::vector<Result>{};
  std::vector<detail::ConnectionImpl::StatementRef> refs;
  refs.reserve(list.size());
  for (const auto& statement : list) refs.push_back({&statement.sql, &statement.params});
  co_return co_await run_->execute(refs, log);
}

void Connection::discard() { impl_.markBroken(); }

Client::Client(asio::any_io_executor executor, ConnectionSettings settings, PoolOptions options, log::Logger logger)
    : Client(std::vector<asio::any_io_executor>{std::move(executor)}, std::move(settings), options, std::move(logger)) {
}

Client::Client(std::vector<asio::any_io_executor> executors, ConnectionSettings settings, PoolOptions options,
               log::Logger logger)
    : pool_(std::make_shared<detail::Pool>(std::move(executors), std::move(settings), options, std::move(logger))) {
  // Asks the pool because the executors vector has already been moved from.
  if (pool_->executorCount() == 0) throw std::invalid_argument("a PostgreSQL client needs an executor");
}

// The pool is shared, so it is closed explicitly rather than left to the end of its last owner.
Client::~Client() { pool_->close(); }

void Client::close() { pool_->close(); }

PoolStats Client::stats() const { return pool_->stats(); }

asio::awaitable<Result> Client::execute(std::string sql, std::vector<Param> params, std::optional<log::Logger> logger) {
  co_return co_await runStatement(std::move(sql), std::move(params), std::move(logger), Rerun::never);
}

asio::awaitable<Result> Client::executeReadOnly(std::string sql, std::vector<Param> params,
                                                std::optional<log::Logger> logger) {
  co_return co_await runStatement(std::move(sql), std::move(params), std::move(logger), Rerun::read);
}

asio::awaitable<Result> Client::executeIdempotent(std::string sql, std::vector<Param> params,
                                                  std::optional<log::Logger> logger) {
  co_return co_await runStatement(std::move(sql), std::move(params), std::move(logger), Rerun::idempotentWrite);
}

asio::awaitable<Result> Client::runStatement(std::string sql, std::vector<Param> params,
                                             std::optional<log::Logger> logger, Rerun rerun) {
  const auto executor = co_await asio::this_coro::executor;
  // Tries for an idle session without suspending, passing the caller's execution context; only if
  // that yields none does the call wait in acquire().
  std::optional<detail::Lease> lease = pool_->tryAcquireIdle(&asio::query(executor, asio::execution::context));
  if (!lease) lease.emplace(co_await pool_->acquire());
  const log::Logger& log = logger ? *logger : pool_->logger();
  if (rerun == Rerun::never) co_return co_await lease->connection().execute(sql, params, log);
  // A handler may not contain co_await, so the exception is kept and the recovery happens after
  // the catch block.
  std::exception_ptr failure;
  try {
    co_return co_await lease->connection().execute(sql, params, log);
  } catch (...) {
    failure = std::current_exception();
  }
  // A read whose session ended under it changed nothing, wherever it got to, and an idempotent
  // write that ran changes nothing more when it runs again: it runs again.
  if (lease->connection().health() != detail::SessionHealth::lost) std::rethrow_exception(failure);
  if (rerun == Rerun::read) {
    log.warning("The database session was lost under a read; running it again on a new one");
  } else {
    log.warning("The database session was lost under an idempotent write; running it again on a new one");
  }
  // Puts a new session under the same lease. The second execution has no handler, so its failure
  // goes to the caller and there is no third attempt.
  co_await pool_->renew(*lease);
  co_return co_await lease->connection().execute(sql, params, log);
}

// The lease is declared before the Connection that refers to its session, so it is destroyed after
// it, also when the body throws.
asio::awaitable<void> Client::runWithConnection(std::optional<log::Logger> logger, Body body) {
  auto lease = co_await pool_->acquire();
  Connection connection(lease.connection(), logger ? *logger : pool_->logger());
  co_await body(connection);
}

asio::awaitable<void> Client::runTransaction(std::optional<log::Logger> logger, Body body) {
  auto lease = co_await pool_->acquire();
  const log::Logger& log = logger ? *logger : pool_->logger();
  using Kind = detail::RunOutcome::Kind;
  // The loop has no count of its own: the second pass hands mayRunAgain = false to the run, and
  // the limit of two rests on the run then not reporting lostBeforeCommit or settledAborted.
  for (bool mayRunAgain = true;; mayRunAgain = false) {
    // A fresh run for each pass, so nothing of the lost transaction's state carries over; the
    // lease is shared by both.
    detail::TransactionRun run(*pool_, lease, log, mayRunAgain);
    const detail::RunOutcome outcome = co_await run.run(body);
    switch (outcome.kind) {
    case Kind::committed:
    // Settled means that the answer to COMMIT was lost and the outcome was found out afterwards;
    // the body has already stored its result, so both cases just return.
    case Kind::settledCommitted: co_return;
    // The lease holds a new session: the transaction runs again there, from the start.
    case Kind::lostBeforeCommit:
    case Kind::settledAborted: break;
    case Kind::failed:
    // An unknown outcome is not run again, because the first transaction may have committed and
    // its writes would be doubled.
    case Kind::unknown: std::rethrow_exception(outcome.error);
    }
  }
}

} // namespace vorantide::platform::pg
