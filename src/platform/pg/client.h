#pragma once

// The PostgreSQL client: a pool of libpq connections driven by Asio coroutines, each session on
// one of the executors given at construction (the server's I/O threads, shared with the HTTP
// server).
//
//   pg::Client client(io.get_executor(), settings, {.maxConnections = 16});
//   auto rows = co_await client.query("SELECT id, title FROM tasks WHERE state = $1", state);
//   for (auto row : rows) use(row.get<std::string>(0), row.get<std::string>("title"));
//
//   auto task = co_await client.withTransaction(logger, [&](pg::Connection& c) -> awaitable<Task> {
//     co_await c.query("SELECT pg_advisory_xact_lock(48434)");
//     ...
//     co_return task;
//   });
//
// The pool opens connections when they are needed, up to maxConnections, and queues further
// callers first come, first served, each for at most acquireTimeout (then poolExhausted). A
// connection goes back to the pool only when it is idle and outside a transaction; one given
// back in any other state, or whose coroutine was cancelled in the middle of a statement, is
// closed (a statement still running on the server is cancelled). Before an idle connection is
// lent again, one poll(2) looks for a closed peer or the server's goodbye; a dead one is replaced.
//
// Sessions that end: a statement counts as done once confirmed (COMMIT by its completion, any
// statement in a transaction by its result, one outside a transaction by the ready-for-query
// after it); an error or the end of the session after that closes the connection but does not
// fail the statement. A transaction whose session is lost before its COMMIT was sent cannot have
// committed: it runs once more on a new session, its body again from the start, so a body must
// keep no state across runs that a second run would double. One whose session is lost after
// COMMIT was sent and before its answer is in doubt: a new session asks PostgreSQL about it
// (txid_status of the id the transaction took in its first round trip), again and again for up
// to PoolOptions::outcomeWait while the database is away or the old session not yet ended.
// Committed, the transaction succeeds with the body's result; not committed, it runs once more as
// above; still unknown, it fails with TransactionError::outcomeUnknown, logged with the id. The
// answer is trusted only from the same life of the server as the transaction: after a crash or
// an immediate stop the server gives out again the ids it had not written to disk, so then the
// outcome is unknown. Before a lost transaction runs again or is asked about, the server process
// of its session is ended if it is still inside that transaction (it may hold the transaction's
// locks for as long as the path to it stays open), when the session's role may end it; where it
// may not, the first session says so in one warning. Once COMMIT is out, a caller's cancellation
// (a request's deadline) no longer stops the wait for its answer or for the settlement: they go
// on until PoolOptions::commitGrace after COMMIT went out, and then the outcome is unknown. A
// statement run on its own is run once more on a new session when its session is lost only if
// the caller said it reads and writes nothing (queryReadOnly) or that its second run adds nothing
// (queryIdempotent); any other may have run, and is not.
//
// Errors: ServerError (with SQLSTATE), ConnectionError, RowDecodingError from row.get, and
// TransactionError from withTransaction carrying the cause. All texts are one line and hold
// neither parameter values nor the server's DETAIL.

#include "platform/log/logger.h"
#include "platform/pg/connection.h"
#include "platform/pg/connection_error.h"
#include "platform/pg/connection_settings.h"
#include "platform/pg/param.h"
#include "platform/pg/pool_options.h"
#include "platform/pg/pool_stats.h"
#include "platform/pg/result.h"
#include "platform/pg/row_decoding_error.h"
#include "platform/pg/server_error.h"
#include "platform/pg/transaction_error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorantide::platform::pg {

namespace detail {
class Pool;
} // namespace detail

class Client {
public:
  // Log lines of the client (notices of statements run without a logger of their own) go to
  // `logger`.
  Client(boost::asio::any_io_executor executor, ConnectionSettings settings, PoolOptions options = {},
         log::Logger logger = log::Logger("PostgreSQL"));
  // The pool opens its connections on these executors in turn (one per I/O thread, say), so that
  // the sessions' I/O is spread over their threads. Callers may await on any executor.
  Client(std::vector<boost::asio::any_io_executor> executors, ConnectionSettings settings, PoolOptions options = {},
         log::Logger logger = log::Logger("PostgreSQL"));
  // Closes the idle connections; connections still lent out close when they come back.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One statement on a pooled connection.
  template <class... Params>
  boost::asio::awaitable<Result> query(std::string_view sql, const Params&... params) {
    return execute(std::string(sql), std::vector<Param>{toParam(params)...}, std::nullopt);
  }
  template <class... Params>
  boost::asio::awaitable<Result> query(const log::Logger& logger, std::string_view sql, const Params&... params) {
    return execute(std::string(sql), std::vector<Param>{toParam(params)...}, logger);
  }
  boost::asio::awaitable<Result> execute(std::string sql, std::vector<Param> params, std::optional<log::Logger> logger);

  // The same for a statement that changes nothing, which is therefore run once more on a new
  // session when its session is lost before its answer.
  template <class... Params>
  boost::asio::awaitable<Result> queryReadOnly(std::string_view sql, const Params&... params) {
    return executeReadOnly(std::string(sql), std::vector<Param>{toParam(params)...}, std::nullopt);
  }
  template <class... Params>
  boost::asio::awaitable<Result> queryReadOnly(const log::Logger& logger, std::string_view sql,
                                               const Params&... params) {
    return executeReadOnly(std::string(sql), std::vector<Param>{toParam(params)...}, logger);
  }
  boost::asio::awaitable<Result> executeReadOnly(std::string sql, std::vector<Param> params,
                                                 std::optional<log::Logger> logger);

  // The same for a write whose second run adds nothing to its first (stamping a time that a
  // second run only moves on), which may therefore run once more too.
  template <class... Params>
  boost::asio::awaitable<Result> queryIdempotent(std::string_view sql, const Params&... params) {
    return executeIdempotent(std::string(sql), std::vector<Param>{toParam(params)...}, std::nullopt);
  }
  template <class... Params>
  boost::asio::awaitable<Result> queryIdempotent(const log::Logger& logger, std::string_view sql,
                                                 const Params&... params) {
    return executeIdempotent(std::string(sql), std::vector<Param>{toParam(params)...}, logger);
  }
  boost::asio::awaitable<Result> executeIdempotent(std::string sql, std::vector<Param> params,
                                                   std::optional<log::Logger> logger);

  // Runs `body(Connection&) -> awaitable<R>` on one pooled connection and returns its result.
  template <class Body>
  auto withConnection(Body body) {
    return withConnection(std::nullopt, std::move(body));
  }
  template <class Body>
  auto withConnection(std::optional<log::Logger> logger, Body body) -> std::invoke_result_t<Body&, Connection&> {
    using R = typename std::invoke_result_t<Body&, Connection&>::value_type;
    if constexpr (std::is_void_v<R>) {
      co_await runWithConnection(std::move(logger),
                                 [&body](Connection& c) -> boost::asio::awaitable<void> { co_await body(c); });
    } else {
      std::optional<R> result;
      co_await runWithConnection(std::move(logger), [&body, &result](Connection& c) -> boost::asio::awaitable<void> {
        result.emplace(co_await body(c));
      });
      co_return std::move(*result);
    }
  }

  // Runs `body(Connection&) -> awaitable<R>` inside "BEGIN ISOLATION LEVEL READ COMMITTED" and
  // commits when it returns. The body and its statements run on the executor whose thread watches
  // the session's socket, and the caller resumes on its own executor after; the body must
  // therefore touch nothing that only the caller's thread may touch while it runs. BEGIN travels
  // in one round trip with the body's first statement and the query of the transaction's id (a
  // body that runs none opens no transaction). A body may set another level with SET
  // TRANSACTION as its first statement. Any failure (of BEGIN, the body or COMMIT) rolls back and
  // is thrown as TransactionError carrying the cause; so is a body that swallowed a statement's
  // error, after which the server would have turned COMMIT into a rollback. Failing to get a
  // connection, at first or for the second run (see above), throws that ConnectionError as it is.
  template <class Body>
  auto withTransaction(Body body) {
    return withTransaction(std::nullopt, std::move(body));
  }
  template <class Body>
  auto withTransaction(std::optional<log::Logger> logger, Body body) -> std::invoke_result_t<Body&, Connection&> {
    using R = typename std::invoke_result_t<Body&, Connection&>::value_type;
    if constexpr (std::is_void_v<R>) {
      co_await runTransaction(std::move(logger),
                              [&body](Connection& c) -> boost::asio::awaitable<void> { co_await body(c); });
    } else {
      std::optional<R> result;
      co_await runTransaction(std::move(logger), [&body, &result](Connection& c) -> boost::asio::awaitable<void> {
        result.emplace(co_await body(c));
      });
      co_return std::move(*result);
    }
  }

  // Closes the idle connections and refuses further work (ConnectionError::poolClosed), also to
  // the callers waiting for a connection. Connections lent out close when they come back.
  void close();

  PoolStats stats() const;

private:
  using Body = std::function<boost::asio::awaitable<void>(Connection&)>;
  // Whether a lone statement runs once more on a new session when its session is lost under it.
  enum class Rerun { never, read, idempotentWrite };
  boost::asio::awaitable<Result> runStatement(std::string sql, std::vector<Param> params,
                                              std::optional<log::Logger> logger, Rerun rerun);
  boost::asio::awaitable<void> runWithConnection(std::optional<log::Logger> logger, Body body);
  // Runs of the transaction (detail::TransactionRun), one after another while one may follow.
  boost::asio::awaitable<void> runTransaction(std::optional<log::Logger> logger, Body body);

  std::shared_ptr<detail::Pool> pool_;
};

} // namespace vorantide::platform::pg
