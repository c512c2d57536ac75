#include "platform/pg/client.h"

#include "platform/async/shield.h"
#include "platform/errors/describe_exception.h"
#include "platform/pg/libpq_text.h"
#include "platform/pg/pool.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>
#include <variant>

namespace vorantide::platform::pg {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view kBegin = "BEGIN ISOLATION LEVEL READ COMMITTED";
constexpr std::string_view kCommit = "COMMIT";
constexpr std::string_view kRollback = "ROLLBACK";
// What the database knows of a transaction by its id: "committed", "aborted", "in progress", or
// NULL when the id is too old for it to remember.
constexpr std::string_view kTransactionStatus = "SELECT txid_status($1)";
// Ends the server process of a session lost inside a transaction, unless it is gone already; the
// start time tells it from a later process that was given the same number.
constexpr std::string_view kEndOrphan = "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                        "WHERE pid = $1 AND (extract(epoch FROM backend_start) * 1000000)::int8 = $2";
// Between two questions about a transaction in doubt: short, since the old session's server
// process usually ends (and the answer comes) within milliseconds, and the question is cheap.
constexpr std::chrono::milliseconds kOutcomeAskInterval{100};
} // namespace

asio::awaitable<Result> Connection::execute(std::string sql, std::vector<Param> params,
                                            std::optional<log::Logger> logger) {
  const log::Logger& log = logger ? *logger : logger_;
  co_return co_await impl_.execute(sql, params, log);
}

asio::awaitable<std::vector<Result>> Connection::pipeline(Pipeline statements, std::optional<log::Logger> logger) {
  const log::Logger& log = logger ? *logger : logger_;
  const std::vector<Pipeline::Statement>& list = statements.statements();
  co_return co_await impl_.executePipeline(list, log);
}

void Connection::discard() { impl_.markBroken(); }

Client::Client(asio::any_io_executor executor, ConnectionSettings settings, PoolOptions options, log::Logger logger)
    : Client(std::vector<asio::any_io_executor>{std::move(executor)}, std::move(settings), options, std::move(logger)) {
}

Client::Client(std::vector<asio::any_io_executor> executors, ConnectionSettings settings, PoolOptions options,
               log::Logger logger)
    : pool_(std::make_shared<detail::Pool>(std::move(executors), std::move(settings), options, std::move(logger))) {
  if (pool_->executorCount() == 0) throw std::invalid_argument("a PostgreSQL client needs an executor");
}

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
  std::optional<detail::Lease> lease = pool_->tryAcquireIdle(&asio::query(executor, asio::execution::context));
  if (!lease) lease.emplace(co_await pool_->acquire());
  const log::Logger& log = logger ? *logger : pool_->logger();
  if (rerun == Rerun::never) co_return co_await lease->connection().execute(sql, params, log);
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
  co_await pool_->renew(*lease);
  co_return co_await lease->connection().execute(sql, params, log);
}

asio::awaitable<void> Client::runWithConnection(std::optional<log::Logger> logger, Body body) {
  auto lease = co_await pool_->acquire();
  Connection connection(lease.connection(), logger ? *logger : pool_->logger());
  co_await body(connection);
}

asio::awaitable<void> Client::runTransaction(std::optional<log::Logger> logger, Body body) {
  auto lease = co_await pool_->acquire();
  const log::Logger& log = logger ? *logger : pool_->logger();
  // Once COMMIT is out, the caller's cancellation (a request's deadline) no longer stops the wait
  // for its answer or the settlement of its outcome; it starts this grace, shared by both.
  async::ShieldGrace grace{pool_->commitGrace()};
  bool lastAttempt = false;
  for (;;) {
    detail::ConnectionImpl& session = lease.connection();
    const Run run = co_await runTransactionBeside(session, log, body, lastAttempt, grace);
    if (run.end == RunEnd::committed) co_return;
    // The server process of the lost session may still hold the transaction open, and with it its
    // locks, if it never saw the session end (a path cut in the middle of a pipeline, so that no
    // ready-for-query was sent and its idle limit never starts): it is ended before the
    // transaction runs again or its outcome is asked.
    const std::optional<detail::SessionIdentity> orphan = run.orphan;
    if (run.end == RunEnd::inDoubt) {
      const asio::any_io_executor here = co_await asio::this_coro::executor;
      asio::awaitable<Fate> settling = settleInDoubt(lease, run, log);
      const Fate settled = co_await async::shield(here, std::move(settling), grace);
      if (settled == Fate::committed) {
        log.warning("The database session was lost after COMMIT was sent; the transaction committed",
                    {{"db.txid", std::to_string(*run.transactionId)}});
        co_return;
      }
      if (lastAttempt) throw TransactionError(TransactionError::Kind::commitFailed, run.cause);
      log.warning("The database session was lost after COMMIT was sent; the transaction did not commit, running it "
                  "again on a new session",
                  {{"db.txid", std::to_string(*run.transactionId)}});
      // The settlement left the lease on a new session.
    } else {
      // Nothing of it can have committed, and whatever the body made of the loss, it runs once
      // more from the start. (A session that died idle, after the look the pool takes at it,
      // then costs no request.)
      log.warning("The database session was lost before the transaction's COMMIT was sent; running it again on a new "
                  "one");
      co_await pool_->renew(lease);
      detail::ConnectionImpl& renewed = lease.connection();
      if (orphan) co_await endOrphan(renewed, *orphan, log);
    }
    lastAttempt = true;
  }
}

asio::awaitable<void> Client::endOrphan(detail::ConnectionImpl& impl, const detail::SessionIdentity& orphan,
                                        const log::Logger& logger) {
  const std::string sql(kEndOrphan);
  const std::vector<Param> params{toParam(orphan.pid), toParam(orphan.startedMicros)};
  std::optional<Result> ended;
  try {
    ended = co_await impl.execute(sql, params, logger);
  } catch (const ServerError& e) {
    // Refused (another role's process, say): the work goes on, and PostgreSQL ends the process
    // in its own time, when it notices its client is gone.
    logger.warning("Could not end the server process of a lost database session",
                   {{"db.pid", std::to_string(orphan.pid)}, {"error.detail", e.what()}});
    co_return;
  }
  if (!ended->empty() && ended->front().get<bool>(0)) {
    logger.warning("Ended the server process of a lost database session that was inside a transaction",
                   {{"db.pid", std::to_string(orphan.pid)}});
  }
}

asio::awaitable<Client::Fate> Client::settleInDoubt(detail::Lease& lease, Run run, const log::Logger& logger) {
  const std::chrono::milliseconds wait = pool_->outcomeWait();
  const std::int64_t transactionId = *run.transactionId;
  const auto unknown = [&](std::string_view why) {
    logger.error("The outcome of a transaction is unknown: its database session was lost after COMMIT was sent",
                 {{"db.txid", std::to_string(transactionId)}, {"reason", std::string(why)}});
  };
  std::optional<Fate> fate;
  std::exception_ptr failure;
  try {
    asio::steady_timer bound(co_await asio::this_coro::executor, wait);
    asio::awaitable<Fate> asking = askFate(lease, run, logger);
    asio::awaitable<void> waiting = bound.async_wait(asio::use_awaitable);
    std::variant<Fate, std::monostate> first = co_await (std::move(asking) || std::move(waiting));
    if (first.index() == 0) fate = std::get<0>(first);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Cancelled (the grace after a request's deadline ran out, say) while asking: the id must
    // still reach the log, and the cancellation goes on as itself, not wrapped by the race above.
    try {
      std::rethrow_exception(failure);
    } catch (const asio::multiple_exceptions& e) {
      failure = e.first_exception();
    } catch (...) {}
    unknown(detail::oneLine(errors::describeException(failure)));
    std::rethrow_exception(failure);
  }
  if (fate && *fate != Fate::unknown) co_return *fate;
  if (!fate) {
    unknown("no answer within " + std::to_string(wait.count()) + " ms");
  } else if (lease.hasConnection() && lease.connection().identity().serverLife != run.serverLife) {
    unknown("the database restarted since the transaction began, and may have given its id to another");
  } else {
    unknown("not known to the database");
  }
  throw TransactionError::outcomeUnknown(transactionId, run.cause);
}

asio::awaitable<Client::Fate> Client::askFate(detail::Lease& lease, const Run& run, const log::Logger& logger) {
  const std::string sql(kTransactionStatus);
  const std::vector<Param> params{toParam(*run.transactionId)};
  const auto executor = co_await asio::this_coro::executor;
  bool orphanEnded = !run.orphan;
  for (;;) {
    try {
      if (!lease.hasConnection() || lease.connection().health() != detail::SessionHealth::sound) {
        co_await pool_->renew(lease);
      }
      detail::ConnectionImpl& session = lease.connection();
      // An id means nothing in another life of the server: it may have been given out again.
      if (session.identity().serverLife != run.serverLife) co_return Fate::unknown;
      if (!orphanEnded) {
        co_await endOrphan(session, *run.orphan, logger);
        orphanEnded = true;
      }
      Result answer = co_await session.execute(sql, params, logger);
      const std::optional<std::string> status = answer.front().get<std::optional<std::string>>(0);
      // None: too old for the database to remember.
      if (!status) co_return Fate::unknown;
      if (*status == "committed") co_return Fate::committed;
      if (*status == "aborted") co_return Fate::notCommitted;
      // "in progress": the old session's server process has not yet seen that its client is gone.
    } catch (const ServerError&) {
      co_return Fate::unknown; // an id the database does not know at all
    } catch (const ConnectionError& e) {
      // The database is away (restarting, say): ask again, unless the client itself is closing.
      if (e.kind() == ConnectionError::Kind::poolClosed) co_return Fate::unknown;
    }
    asio::steady_timer pause(executor, kOutcomeAskInterval);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<Client::Run> Client::runTransactionBeside(detail::ConnectionImpl& impl, const log::Logger& logger,
                                                          const Body& body, bool lastAttempt,
                                                          async::ShieldGrace& grace) {
  // A transaction's locks are held from its first statement to its COMMIT, so every hand-off
  // between its round trips delays everyone queued behind them. Awaited from another thread, each
  // answer would wake the socket's thread and then the caller's; run there instead, the answers
  // resume the body where they arrive, and the two hand-offs left (there and back) fall outside
  // the transaction.
  const auto caller = co_await asio::this_coro::executor;
  if (&asio::query(caller, asio::execution::context) == impl.context()) {
    const Run run = co_await runTransactionOn(impl, logger, body, lastAttempt, grace);
    co_return run;
  }
  asio::awaitable<Run> attempt = runTransactionOn(impl, logger, body, lastAttempt, grace);
  asio::awaitable<Run> there = asio::co_spawn(impl.executor(), std::move(attempt), asio::use_awaitable);
  const Run run = co_await std::move(there);
  co_return run;
}

asio::awaitable<Client::Run> Client::runTransactionOn(detail::ConnectionImpl& impl, const log::Logger& logger,
                                                      const Body& body, bool lastAttempt, async::ShieldGrace& grace) {
  using detail::SessionHealth;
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
    co_return Run{};
  }
  // The session is gone and COMMIT was never sent: whatever the body made of the loss, nothing
  // of the transaction can have committed.
  if (!lastAttempt && impl.health() == SessionHealth::lost) co_return lostRun(impl, RunEnd::notCommitted, nullptr);
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const detail::BeginFailed& e) {
      throw TransactionError(TransactionError::Kind::beginFailed, e.cause());
    } catch (...) {}
    std::exception_ptr rollbackError;
    // A broken connection is closed when the lease ends, and the server rolls back with it.
    if (impl.health() == SessionHealth::sound) {
      const std::string rollback(kRollback);
      try {
        co_await impl.execute(rollback, none, logger);
      } catch (...) {
        rollbackError = std::current_exception();
      }
    }
    throw TransactionError(TransactionError::Kind::bodyFailed, failure, rollbackError);
  }

  const Run run = co_await commitRun(impl, logger, lastAttempt, grace);
  co_return run;
}

Client::Run Client::lostRun(detail::ConnectionImpl& impl, RunEnd end, std::exception_ptr cause) {
  Run run{.end = end, .transactionId = impl.transactionId(), .cause = std::move(cause)};
  run.serverLife = impl.identity().serverLife;
  if (impl.transactionSent()) run.orphan = impl.identity();
  return run;
}

asio::awaitable<Client::Run> Client::commitRun(detail::ConnectionImpl& impl, const log::Logger& logger,
                                               bool lastAttempt, async::ShieldGrace& grace) {
  using detail::SessionHealth;
  // Whether the deadline passes while COMMIT is out or not, the answer is waited for (within the
  // grace), since only the answer says what happened.
  asio::awaitable<Result> committing = commitOn(impl, logger);
  std::exception_ptr failure;
  const auto here = co_await asio::this_coro::executor;
  Result commit;
  try {
    commit = co_await async::shield(here, std::move(committing), grace);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (impl.sentUnanswered() && impl.transactionId()) {
      if (impl.health() == SessionHealth::lost) co_return lostRun(impl, RunEnd::inDoubt, failure);
      // Cancelled while COMMIT was under way (the grace after a deadline ran out): nobody will
      // ask how it ended, so the id is logged.
      logger.error("The outcome of a transaction is unknown: it was cancelled after COMMIT was sent",
                   {{"db.txid", std::to_string(*impl.transactionId())}});
      throw TransactionError::outcomeUnknown(*impl.transactionId(), failure);
    }
    if (!lastAttempt && impl.lastBatch() == detail::BatchState::notSent && impl.health() == SessionHealth::lost) {
      co_return lostRun(impl, RunEnd::notCommitted, nullptr);
    }
    throw TransactionError(TransactionError::Kind::commitFailed, failure);
  }
  // A statement of the body failed and the body went on: the server answers COMMIT with a
  // rollback, which must not pass for success.
  if (commit.commandTag() == "ROLLBACK") {
    throw TransactionError(TransactionError::Kind::commitFailed,
                           std::make_exception_ptr(ServerError(std::string(sqlstate::inFailedTransaction), "ERROR",
                                                               "the transaction was rolled back because a statement "
                                                               "in it failed")));
  }
  co_return Run{};
}

asio::awaitable<Result> Client::commitOn(detail::ConnectionImpl& impl, const log::Logger& logger) {
  const std::string commit(kCommit);
  const std::vector<Param> none;
  co_return co_await impl.execute(commit, none, logger);
}

} // namespace vorantide::platform::pg
