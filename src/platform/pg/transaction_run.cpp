#include "platform/pg/transaction_run.h"

#include "platform/errors/describe_exception.h"
#include "platform/pg/connection_error.h"
#include "platform/pg/libpq_text.h"
#include "platform/pg/pool.h"
#include "platform/pg/server_error.h"
#include "platform/pg/transaction_error.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <random>
#include <utility>
#include <variant>

namespace vorantide::platform::pg::detail {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
const std::string kBegin = "BEGIN ISOLATION LEVEL READ COMMITTED";
const std::string kCommit = "COMMIT";
const std::string kRollback = "ROLLBACK";
const std::vector<Param> kNoParams;
// Rides at the end of the batch that opens a transaction: its id, by which a fresh session can
// ask (txid_status) whether it committed when its own session is lost after COMMIT was sent, and
// its start (now() is the transaction's start, as pg_stat_activity's xact_start). It comes after
// the caller's first statements, which may set the transaction's isolation level (allowed only
// before any query). The mark after it is the run's own: PostgreSQL shows a session's last
// statement, so a server process that shows it is inside this run's transaction, even when the
// batch's answers never came.
constexpr std::string_view kTakeId = "SELECT txid_current(), (extract(epoch FROM now()) * 1000000)::int8 /* run ";
// What the database knows of a transaction by its id: "committed", "aborted", "in progress", or
// NULL when the id is too old for it to remember.
const std::string kTransactionStatus = "SELECT txid_status($1)";
// Ends a lost session's server process, only while it is that session's process (its pid, and
// its start, so that a process given the same number is never hit) and still inside the lost
// transaction: its xid is the transaction's (txid_current() less its epoch), or its transaction
// started when the lost one did, or, when the batch that opened it was never answered, its last
// statement is the run's marked query. A pooling proxy may have given the process to another
// client since; that client's transaction matches none of them.
const std::string kEndLostProcess =
    "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
    "WHERE pid = $1 AND (extract(epoch FROM backend_start) * 1000000)::int8 = $2 AND xact_start IS NOT NULL "
    "AND (backend_xid::text::int8 = $3 % 4294967296 OR (extract(epoch FROM xact_start) * 1000000)::int8 = $4 "
    "OR query = $5)";
// Between two questions about a transaction in doubt: short, since the old session's server
// process usually ends (and the answer comes) within milliseconds, and the question is cheap.
constexpr std::chrono::milliseconds kAskInterval{100};

std::string markedTakeId() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  char mark[17];
  std::snprintf(mark, sizeof mark, "%016llx", static_cast<unsigned long long>(random()));
  return std::string(kTakeId) + mark + " */";
}
} // namespace

TransactionRun::TransactionRun(Pool& pool, Lease& lease, const log::Logger& logger, bool mayRunAgain)
    : pool_(pool), lease_(lease), logger_(logger), mayRunAgain_(mayRunAgain), session_(lease.connection()),
      identity_(session_.identity()), takeId_(markedTakeId()), grace_{pool.commitGrace()} {}

std::string TransactionRun::txid() const { return id_ ? std::to_string(*id_) : ""; }

RunOutcome TransactionRun::failed(std::exception_ptr error) const {
  return RunOutcome{.kind = RunOutcome::Kind::failed, .error = std::move(error)};
}

RunOutcome TransactionRun::unknown(std::string reason, std::exception_ptr error) const {
  return RunOutcome{.kind = RunOutcome::Kind::unknown, .error = std::move(error), .reason = std::move(reason)};
}

asio::awaitable<RunOutcome> TransactionRun::run(const TransactionBody& body) {
  // A transaction's locks are held from its first statement to its COMMIT, so every hand-off
  // between its round trips delays everyone queued behind them. Awaited from another thread, each
  // answer would wake the socket's thread and then the caller's; run there instead, the answers
  // resume the body where they arrive, and the two hand-offs left (there and back) fall outside
  // the transaction.
  const auto caller = co_await asio::this_coro::executor;
  if (&asio::query(caller, asio::execution::context) == session_.context()) {
    const RunOutcome outcome = co_await runBeside(body);
    co_return outcome;
  }
  asio::awaitable<RunOutcome> attempt = runBeside(body);
  asio::awaitable<RunOutcome> there = asio::co_spawn(session_.executor(), std::move(attempt), asio::use_awaitable);
  const RunOutcome outcome = co_await std::move(there);
  co_return outcome;
}

asio::awaitable<std::vector<Result>> TransactionRun::execute(
    const std::vector<ConnectionImpl::StatementRef>& statements, const log::Logger& logger) {
  if (begun_) co_return co_await session_.run(statements, logger);
  std::vector<ConnectionImpl::StatementRef> batch = statements;
  batch.push_back({&takeId_, &kNoParams});
  const std::uint64_t before = session_.batchesStarted();
  std::vector<Result> results;
  std::exception_ptr failure;
  try {
    results = co_await session_.run(batch, logger, &kBegin);
  } catch (...) {
    failure = std::current_exception();
  }
  // Refused before anything went out (a session already lost, say): the next statement opens
  // the transaction instead.
  begun_ = session_.batchesStarted() != before;
  if (failure) std::rethrow_exception(failure);
  const Row taken = results.back().front();
  id_ = taken.get<std::int64_t>(0);
  startedMicros_ = taken.get<std::int64_t>(1);
  results.pop_back();
  co_return results;
}

asio::awaitable<RunOutcome> TransactionRun::runBeside(const TransactionBody& body) {
  Connection connection(session_, logger_, this);
  std::exception_ptr failure;
  try {
    co_await body(connection);
  } catch (...) {
    failure = std::current_exception();
  }
  // The body sent nothing: there is no transaction to end.
  if (!begun_) {
    if (failure)
      co_return failed(std::make_exception_ptr(TransactionError(TransactionError::Kind::bodyFailed, failure)));
    co_return RunOutcome{};
  }
  // The session is gone and COMMIT was never sent: whatever the body made of the loss, nothing
  // of the transaction can have committed.
  if (mayRunAgain_ && session_.health() == SessionHealth::lost) co_return co_await afterLoss();
  if (failure) co_return co_await rollBack(failure);
  co_return co_await commit();
}

asio::awaitable<RunOutcome> TransactionRun::rollBack(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const BeginFailed& e) {
    co_return failed(std::make_exception_ptr(TransactionError(TransactionError::Kind::beginFailed, e.cause())));
  } catch (...) {}
  std::exception_ptr rollbackError;
  // A broken connection is closed when the lease ends, and the server rolls back with it.
  if (session_.health() == SessionHealth::sound) {
    try {
      co_await session_.execute(kRollback, kNoParams, logger_);
    } catch (...) {
      rollbackError = std::current_exception();
    }
  }
  co_return failed(
      std::make_exception_ptr(TransactionError(TransactionError::Kind::bodyFailed, failure, rollbackError)));
}

asio::awaitable<RunOutcome> TransactionRun::commit() {
  // From here on only the answer says whether the change was made: a caller that gives up (a
  // request's deadline) no longer stops the wait for it, nor the settlement when the session is
  // lost, until the grace that starts now, as COMMIT goes out, has passed.
  grace_.until = std::chrono::steady_clock::now() + grace_.length;
  const auto here = co_await asio::this_coro::executor;
  asio::awaitable<RunOutcome> committing = commitAndSettle();
  RunOutcome outcome = co_await async::shield(here, std::move(committing), grace_);
  if (outcome.kind != RunOutcome::Kind::lostBeforeCommit) co_return outcome;
  // Lost before COMMIT went out: a run again, which the caller's cancellation stops as before.
  co_return co_await afterLoss();
}

asio::awaitable<RunOutcome> TransactionRun::commitAndSettle() {
  const std::uint64_t before = session_.batchesStarted();
  std::exception_ptr failure;
  Result answer;
  try {
    answer = co_await session_.execute(kCommit, kNoParams, logger_);
  } catch (...) {
    failure = std::current_exception();
  }
  // How far COMMIT got: refused before it went out (its session already lost, say), out and
  // unanswered, or answered.
  const BatchState commitState = session_.batchesStarted() != before ? session_.lastBatch() : BatchState::notSent;
  if (!failure) {
    // A statement of the body failed and the body went on: the server answers COMMIT with a
    // rollback, which must not pass for success.
    if (answer.commandTag() != "ROLLBACK") co_return RunOutcome{};
    const ServerError rolledBack(std::string(sqlstate::inFailedTransaction), "ERROR",
                                 "the transaction was rolled back because a statement in it failed");
    co_return failed(std::make_exception_ptr(
        TransactionError(TransactionError::Kind::commitFailed, std::make_exception_ptr(rolledBack))));
  }
  const bool lost = session_.health() == SessionHealth::lost;
  switch (commitState) {
  case BatchState::notSent:
    if (lost && mayRunAgain_) co_return RunOutcome{.kind = RunOutcome::Kind::lostBeforeCommit};
    break;
  case BatchState::sent:
    // COMMIT went out and nothing came back. (Without an id, the transaction had failed
    // already, and the server would have rolled it back.)
    if (!id_) break;
    if (lost) co_return co_await settle(failure);
    // Cancelled while COMMIT was under way (the grace after a deadline ran out): nobody will
    // ask how it ended, so the id is logged.
    logger_.error("The outcome of a transaction is unknown: it was cancelled after COMMIT was sent",
                  {{"db.txid", txid()}});
    co_return unknown("cancelled after COMMIT was sent",
                      std::make_exception_ptr(TransactionError::outcomeUnknown(*id_, failure)));
  default: break;
  }
  co_return failed(std::make_exception_ptr(TransactionError(TransactionError::Kind::commitFailed, failure)));
}

asio::awaitable<RunOutcome> TransactionRun::settle(std::exception_ptr cause) {
  const Verdict verdict = co_await askInTime();
  switch (verdict.fate) {
  case Verdict::Fate::committed:
    logger_.warning("The database session was lost after COMMIT was sent; the transaction committed",
                    {{"db.txid", txid()}});
    co_return RunOutcome{.kind = RunOutcome::Kind::settledCommitted};
  case Verdict::Fate::aborted:
    if (!mayRunAgain_) {
      co_return failed(std::make_exception_ptr(TransactionError(TransactionError::Kind::commitFailed, cause)));
    }
    logger_.warning("The database session was lost after COMMIT was sent; the transaction did not commit, running it "
                    "again on a new session",
                    {{"db.txid", txid()}});
    // The settlement left the lease on a new session.
    co_return RunOutcome{.kind = RunOutcome::Kind::settledAborted};
  case Verdict::Fate::unknown: break;
  }
  logger_.error("The outcome of a transaction is unknown: its database session was lost after COMMIT was sent",
                {{"db.txid", txid()}, {"reason", verdict.reason}});
  // A cancellation goes on as itself.
  std::exception_ptr error = verdict.cancellation;
  if (!error) error = std::make_exception_ptr(TransactionError::outcomeUnknown(*id_, cause));
  co_return unknown(verdict.reason, std::move(error));
}

asio::awaitable<TransactionRun::Verdict> TransactionRun::askInTime() {
  const std::chrono::milliseconds wait = pool_.outcomeWait();
  std::exception_ptr failure;
  try {
    asio::steady_timer bound(co_await asio::this_coro::executor, wait);
    asio::awaitable<Verdict> asking = ask();
    asio::awaitable<void> waiting = bound.async_wait(asio::use_awaitable);
    std::variant<Verdict, std::monostate> first = co_await (std::move(asking) || std::move(waiting));
    if (first.index() == 0) co_return std::get<0>(first);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return Verdict{.reason = "no answer within " + std::to_string(wait.count()) + " ms"};
  // Cancelled (the grace after a request's deadline ran out, say) while asking: the cancellation
  // itself, not wrapped by the race above.
  try {
    std::rethrow_exception(failure);
  } catch (const asio::multiple_exceptions& e) {
    failure = e.first_exception();
  } catch (...) {}
  co_return Verdict{.reason = oneLine(errors::describeException(failure)), .cancellation = failure};
}

asio::awaitable<TransactionRun::Verdict> TransactionRun::ask() {
  using Fate = Verdict::Fate;
  const std::vector<Param> params{toParam(*id_)};
  const auto executor = co_await asio::this_coro::executor;
  bool processEnded = false;
  for (;;) {
    try {
      if (!lease_.hasConnection() || lease_.connection().health() != SessionHealth::sound) co_await pool_.renew(lease_);
      ConnectionImpl& session = lease_.connection();
      // An id means nothing in another life of the server: it may have been given out again.
      if (session.identity().life != identity_.life) {
        co_return Verdict{.reason = "the database restarted, or its statistics were reset, since the transaction "
                                    "began, and may have given its id to another"};
      }
      if (!processEnded) {
        co_await endLostProcess(session);
        processEnded = true;
      }
      Result answer = co_await session.execute(kTransactionStatus, params, logger_);
      const std::optional<std::string> status = answer.front().get<std::optional<std::string>>(0);
      // None: too old for the database to remember.
      if (!status) co_return Verdict{.reason = "not known to the database"};
      if (*status == "committed") co_return Verdict{.fate = Fate::committed};
      if (*status == "aborted") co_return Verdict{.fate = Fate::aborted};
      // "in progress": the old session's server process has not yet seen that its client is gone.
    } catch (const ServerError&) {
      co_return Verdict{.reason = "not known to the database"}; // an id the database does not know at all
    } catch (const ConnectionError& e) {
      // The database is away (restarting, say): ask again, unless the client itself is closing.
      if (e.kind() == ConnectionError::Kind::poolClosed) co_return Verdict{.reason = "the database client was closed"};
    }
    asio::steady_timer pause(executor, kAskInterval);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<RunOutcome> TransactionRun::afterLoss() {
  // Nothing of it can have committed, and whatever the body made of the loss, it runs once more
  // from the start. (A session that died idle, after the look the pool takes at it, then costs
  // no request.)
  logger_.warning("The database session was lost before the transaction's COMMIT was sent; running it again on a new "
                  "one");
  co_await pool_.renew(lease_);
  // The server process of the lost session may still hold the transaction open, and with it its
  // locks, if it never saw the session end (a path cut in the middle of a pipeline, so that no
  // ready-for-query was sent and its idle limit never starts): it is ended before the
  // transaction runs again.
  ConnectionImpl& renewed = lease_.connection();
  co_await endLostProcess(renewed);
  co_return RunOutcome{.kind = RunOutcome::Kind::lostBeforeCommit};
}

asio::awaitable<void> TransactionRun::endLostProcess(ConnectionImpl& session) {
  // Nothing went out, or the process cannot be told from another or ended (said at start).
  if (!begun_ || identity_.whyLostSessionsStay()) co_return;
  const std::vector<Param> params{toParam(identity_.pid), toParam(*identity_.startedMicros), toParam(id_),
                                  toParam(startedMicros_), toParam(takeId_)};
  std::optional<Result> ended;
  try {
    ended = co_await session.execute(kEndLostProcess, params, logger_);
  } catch (const ServerError& e) {
    // Refused (the role's rights taken away since the session opened, say): the work goes on,
    // and PostgreSQL ends the process in its own time, when it notices its client is gone.
    logger_.warning("Could not end the server process of a lost database session",
                    {{"db.pid", std::to_string(identity_.pid)}, {"error.detail", e.what()}});
    co_return;
  }
  if (!ended->empty() && ended->front().get<bool>(0)) {
    logger_.warning("Ended the server process of a lost database session that was inside a transaction",
                    {{"db.pid", std::to_string(identity_.pid)}});
  }
}

} // namespace vorantide::platform::pg::detail
