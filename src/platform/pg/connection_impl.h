#pragma once

// One libpq session driven without blocking: a duplicate of its socket sits in an Asio
// descriptor that only waits for readiness, libpq does all reading and writing. Internal to
// platform/pg.

#include "platform/errors/describe_exception.h"
#include "platform/log/logger.h"
#include "platform/pg/connection_settings.h"
#include "platform/pg/param.h"
#include "platform/pg/pipeline.h"
#include "platform/pg/pool_options.h"
#include "platform/pg/result.h"
#include "platform/pg/session_identity.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;

namespace vorantide::platform::pg::detail {

// Thrown by the batch that carried an opening BEGIN when the BEGIN itself failed.
class BeginFailed : public std::exception {
public:
  explicit BeginFailed(std::exception_ptr cause) : cause_(std::move(cause)), text_(errors::describeException(cause_)) {}
  const std::exception_ptr& cause() const { return cause_; }
  const char* what() const noexcept override { return text_.c_str(); }

private:
  std::exception_ptr cause_;
  std::string text_;
};

// How a session stands. It only ever gets worse: a session that is not sound is closed when it
// goes back to the pool.
enum class SessionHealth {
  sound,  // fit for the next statement
  broken, // in a state nobody knows (a cancellation, a request libpq refused, a body's discard)
  lost,   // the session itself ended: the server's goodbye, or the end of the stream
};

// How far a batch of statements (one statement, or a pipeline with or without a deferred BEGIN)
// got, in the order the states are passed. The confirmation rules rest on it: work counts once
// its batch is confirmed, and a batch never sent can have done nothing.
enum class BatchState {
  notSent,   // nothing of it left the process
  sent,      // handed to libpq for the socket; the server may have it, nothing has come back
  answered,  // the server answered one of the caller's statements (a result or a refusal)
  confirmed, // the answers bind: whatever happens to the session after, they stand
  complete,  // nothing more is to come for it
};

class ConnectionImpl {
public:
  // Resolves the host, connects and authenticates within options.connectTimeout, with the
  // session's statement time-out and keepalives taken from `options`; throws ConnectionError.
  // Notices arriving while no statement runs go to `fallbackLogger`, which must outlive the
  // connection.
  static boost::asio::awaitable<std::unique_ptr<ConnectionImpl>> open(boost::asio::any_io_executor executor,
                                                                      const ConnectionSettings& settings,
                                                                      const PoolOptions& options,
                                                                      const log::Logger& fallbackLogger);

  ConnectionImpl(boost::asio::any_io_executor executor, pg_conn* conn, const log::Logger& fallbackLogger);
  // Closes Asio's duplicate of the socket, then the session. When a statement was still under
  // way, a cancel request goes to the server first (off the event loop, it blocks).
  ~ConnectionImpl();
  ConnectionImpl(const ConnectionImpl&) = delete;
  ConnectionImpl& operator=(const ConnectionImpl&) = delete;

  // Runs one statement. Its answer counts once it is confirmed: inside a transaction block by
  // its own result (for COMMIT, its completion: the transaction is committed), outside one by
  // the ready-for-query that follows, since the server commits such a statement only at the Sync
  // after it. A failure before that point is the statement's; an error or the end of the session
  // after it breaks the session but the statement still succeeds.
  boost::asio::awaitable<Result> execute(const std::string& sql, const std::vector<Param>& params,
                                         const log::Logger& logger);
  // Runs the statements as one libpq pipeline, in one round trip, and returns their results in
  // order; the first failure is thrown as execute() throws it, and the statements after it do
  // not run. Inside a transaction block they count once the last one's result has arrived,
  // outside one at the pipeline's end (the server commits them there, together).
  boost::asio::awaitable<std::vector<Result>> executePipeline(const std::vector<Pipeline::Statement>& statements,
                                                              const log::Logger& logger);

  struct StatementRef {
    const std::string* sql;
    const std::vector<Param>* params;
  };
  // The one way statements go out, with or without a pipeline. An `opening` statement (a BEGIN)
  // goes first in the same round trip: its failure is thrown as BeginFailed, its result is not
  // returned, and the statements after it count as inside a transaction block.
  boost::asio::awaitable<std::vector<Result>> run(const std::vector<StatementRef>& statements,
                                                  const log::Logger& logger, const std::string* opening = nullptr);

  // Idle, outside any transaction, nothing pending, sound: fit to be lent again.
  bool reusable() const;
  SessionHealth health() const { return health_; }
  // How far the last batch got.
  BatchState lastBatch() const { return lastBatch_; }
  // Batches handed to libpq for the socket so far (some of a batch may leave even when handing
  // it over fails): compared before and after a batch, whether anything of it may have gone out.
  std::uint64_t batchesStarted() const { return batchesStarted_; }
  // Who the session is on the server, read once it opened.
  const SessionIdentity& identity() const { return identity_; }
  // Before lending an idle connection again: says whether the session is still there. One
  // poll(2); a closed peer (the end of the stream, seen or not by libpq) or a goodbye from the
  // server among what arrived meanwhile means it is not.
  bool stillAlive();

  // The execution context (one I/O thread's) whose reactor watches the session's socket.
  const boost::asio::execution_context* context() {
    return &boost::asio::query(socket_.get_executor(), boost::asio::execution::context);
  }
  // The executor of that context.
  boost::asio::any_io_executor executor() { return socket_.get_executor(); }

  // For the notice receiver: the server said goodbye to this session.
  void markLost() { worsen(SessionHealth::lost); }
  // For a body that wants its session closed when it ends (Connection::discard).
  void markBroken() { worsen(SessionHealth::broken); }
  const log::Logger& noticeLogger() const { return noticeLogger_ ? *noticeLogger_ : fallbackLogger_; }

private:
  class BatchReader;
  // Puts the batch into libpq's output buffer.
  void send(const std::string* begin, const std::vector<StatementRef>& statements, bool pipelined);
  // Hands libpq's output buffer to the socket; true when it is empty.
  bool flushOnce();
  boost::asio::awaitable<void> waitToFlush();
  // Reads more of the server's answer into libpq's buffer (`continuing`: some of it was read
  // before); false when libpq could not read.
  boost::asio::awaitable<bool> readAnswer(bool continuing);
  // The bytes from the server waiting in the socket, unread (0 when the socket cannot say).
  std::size_t bytesWaiting();
  // Steps of open().
  boost::asio::awaitable<void> awaitSession(boost::asio::steady_timer& deadline, const std::string& timedOut);
  void watchDuplicateSocket();
  void worsen(SessionHealth health) { health_ = std::max(health_, health); }
  void setBatchState(BatchState state);
  [[noreturn]] void fail(const char* call);

  pg_conn* conn_;
  boost::asio::posix::stream_descriptor socket_;
  const log::Logger& fallbackLogger_;
  const log::Logger* noticeLogger_ = nullptr;
  bool busy_ = false; // a statement is being run through execute()
  SessionHealth health_ = SessionHealth::sound;
  BatchState lastBatch_ = BatchState::complete;
  std::uint64_t batchesStarted_ = 0;
  SessionIdentity identity_;
};

} // namespace vorantide::platform::pg::detail
