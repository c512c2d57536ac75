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

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct pg_conn;

namespace vorantide::platform::pg::detail {

// Thrown by the statement that carried a deferred BEGIN when the BEGIN itself failed.
class BeginFailed : public std::exception {
public:
  explicit BeginFailed(std::exception_ptr cause) : cause_(std::move(cause)), text_(errors::describeException(cause_)) {}
  const std::exception_ptr& cause() const { return cause_; }
  const char* what() const noexcept override { return text_.c_str(); }

private:
  std::exception_ptr cause_;
  std::string text_;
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

  // The next statement is preceded by `begin` in the same round trip. Until then nothing has
  // been sent, and dropDeferredBegin() forgets it.
  void deferBegin(std::string begin) {
    deferredBegin_ = std::move(begin);
    beginLostUnanswered_ = false;
  }
  bool beginDeferred() const { return deferredBegin_.has_value(); }
  void dropDeferredBegin() { deferredBegin_.reset(); }

  // Idle, outside any transaction, nothing pending, never broken: fit to be lent again.
  bool reusable() const;
  // Whether nothing ran on the connection yet left it broken (a server error does not).
  bool broken() const { return broken_; }
  // Whether the statement that carried the deferred BEGIN found the session gone before any
  // answer to it arrived. The transaction then cannot have committed, and the caller has seen
  // no result of it.
  bool beginLostUnanswered() const { return beginLostUnanswered_; }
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
  void markLost() { broken_ = lost_ = true; }
  // For a body that wants its session closed when it ends (Connection::discard).
  void markBroken() { broken_ = true; }
  const log::Logger& noticeLogger() const { return noticeLogger_ ? *noticeLogger_ : fallbackLogger_; }

private:
  struct StatementRef {
    const std::string* sql;
    const std::vector<Param>* params;
  };
  // The one way statements go out: with a deferred BEGIN or more than one, as a pipeline.
  boost::asio::awaitable<std::vector<Result>> run(const std::vector<StatementRef>& statements,
                                                  const log::Logger& logger);
  boost::asio::awaitable<void> connectSteps();
  // Hands libpq's output buffer to the socket; true when it is empty.
  bool flushOnce();
  boost::asio::awaitable<void> waitToFlush();
  [[noreturn]] void fail(const char* call);

  pg_conn* conn_;
  boost::asio::posix::stream_descriptor socket_;
  const log::Logger& fallbackLogger_;
  const log::Logger* noticeLogger_ = nullptr;
  bool busy_ = false;      // a statement is being run through execute()
  bool inFlight_ = false;  // a statement was sent and its results are not all read
  bool broken_ = false;
  bool lost_ = false; // the session itself ended (not a cancellation or a refused request)
  bool beginLostUnanswered_ = false;
  std::optional<std::string> deferredBegin_;
};

} // namespace vorantide::platform::pg::detail
