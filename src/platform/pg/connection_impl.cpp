#include "platform/pg/connection_impl.h"

#include "platform/async/offload.h"
#include "platform/pg/connection_error.h"
#include "platform/pg/libpq_text.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <libpq-fe.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <utility>

namespace vorantide::platform::pg::detail {

namespace asio = boost::asio;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;
using asio::posix::stream_descriptor;

namespace {

// The server's goodbye to a session: FATAL or PANIC, or a code of class 57P (operator
// intervention), which an immediate shutdown or the crash of another backend sends as a mere
// WARNING just before the session ends.
bool endsSession(std::string_view severity, std::string_view code) {
  return severity == "FATAL" || severity == "PANIC" || code.starts_with("57P");
}

bool endsSession(const PGresult* result) {
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  return endsSession(severity ? severity : "", code ? code : "");
}

void receiveNotice(void* arg, const PGresult* result) {
  auto* self = static_cast<ConnectionImpl*>(arg);
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* message = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  std::string_view s = severity ? severity : "NOTICE";
  // Our own statements raise no notices; what comes is the server's chatter ("already exists,
  // skipping" at every start), so only warnings are worth more than a debug line.
  log::Level level = log::Level::debug;
  if (endsSession(s, code ? code : "")) {
    // The server's goodbye (shutdown, restart, a terminated or crashed backend): the session is
    // over even if the socket has not been seen closing yet.
    self->markLost();
    level = log::Level::warning;
  } else if (s == "WARNING") {
    level = log::Level::warning;
  }
  const log::Logger& logger = self->noticeLogger();
  if (!logger.enabled(level)) return;
  // libpq is C and calls us from the middle of parsing input: nothing may unwind through it.
  try {
    logger.log(level, oneLine(message ? message : ""),
               {{"db.notice.severity", std::string(s)}, {"db.sqlstate", code ? code : ""}});
  } catch (...) {}
}

void ignoreNotice(void*, const PGresult*) {}

// The per-parameter arrays libpq takes, on the stack for the usual handful of parameters.
template <class T>
class ParamArrays {
public:
  explicit ParamArrays(std::size_t n)
      : heap_(n > kInline ? n : 0), data_(n > kInline ? heap_.data() : inline_.data()) {}
  T& operator[](std::size_t i) { return data_[i]; }
  T* data() { return data_; }

private:
  static constexpr std::size_t kInline = 16;
  std::array<T, kInline> inline_{};
  std::vector<T> heap_;
  T* data_;
};

} // namespace

ConnectionImpl::ConnectionImpl(asio::any_io_executor executor, PGconn* conn, const log::Logger& fallbackLogger)
    : conn_(conn), socket_(std::move(executor)), fallbackLogger_(fallbackLogger) {
  // Before anything else: libpq's default would print notices on standard error.
  PQsetNoticeReceiver(conn_, &receiveNotice, this);
}

ConnectionImpl::~ConnectionImpl() {
  if (socket_.is_open()) {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
  PQsetNoticeReceiver(conn_, &ignoreNotice, nullptr);
  const bool inFlight = lastBatch_ != BatchState::complete && lastBatch_ != BatchState::notSent;
  if (!inFlight) {
    PQfinish(conn_);
    return;
  }
  // A statement may still be running on the server for nobody; ask the server to stop it.
  // PQcancel opens a connection of its own and blocks, so it runs on the blocking pool.
  PGconn* conn = conn_;
  asio::post(async::blockingPool(), [conn] {
    if (PGcancel* cancel = PQgetCancel(conn)) {
      char error[256];
      PQcancel(cancel, error, sizeof error);
      PQfreeCancel(cancel);
    }
    PQfinish(conn);
  });
}

void ConnectionImpl::fail(const char* call) {
  std::string detail = std::string(call) + ": " + oneLine(PQerrorMessage(conn_));
  if (PQstatus(conn_) == CONNECTION_BAD) {
    worsen(SessionHealth::lost);
    throw ConnectionError(ConnectionError::Kind::connectionLost, detail);
  }
  worsen(SessionHealth::broken);
  throw ConnectionError(ConnectionError::Kind::requestFailed, detail);
}

// See readAnswer(): reads in a row before libpq parses what came, and the most bytes waiting
// that one of them may take.
constexpr int kReadsBeforeParsing = 2;
constexpr std::size_t kReadAheadBytes = 128 * 1024;

asio::awaitable<bool> ConnectionImpl::readAnswer(bool continuing) {
  // A large result comes in many reads; once the answer has begun, bytes already here are read at
  // once, without a round through the reactor for each read.
  if (!continuing || bytesWaiting() == 0)
    co_await socket_.async_wait(stream_descriptor::wait_read, asio::use_awaitable);
  bool consumed = PQconsumeInput(conn_) == 1;
  // In an answer that needs more than one read, a little more already here is read before libpq
  // parses: its input buffer, which keeps its size for the session, then grows to hold it, and
  // later results come in fewer, larger reads. A large backlog is parsed first, so the buffer
  // stays within about twice what the socket held at once, as it would for one row that large.
  // A short answer, read at once, costs no look.
  for (int more = 0; continuing && consumed && more < kReadsBeforeParsing; ++more) {
    const std::size_t waiting = bytesWaiting();
    if (waiting == 0 || waiting > kReadAheadBytes) break;
    consumed = PQconsumeInput(conn_) == 1;
  }
  co_return consumed;
}

std::size_t ConnectionImpl::bytesWaiting() {
  int waiting = 0;
  if (::ioctl(socket_.native_handle(), FIONREAD, &waiting) != 0 || waiting < 0) return 0;
  return static_cast<std::size_t>(waiting);
}

bool ConnectionImpl::flushOnce() {
  const int pending = PQflush(conn_);
  if (pending < 0) fail("PQflush");
  return pending == 0;
}

asio::awaitable<void> ConnectionImpl::waitToFlush() {
  // The server may be sending to us while we send to it; read what it sent so that neither
  // side stalls on a full buffer.
  auto race = make_parallel_group(socket_.async_wait(stream_descriptor::wait_read, asio::deferred),
                                  socket_.async_wait(stream_descriptor::wait_write, asio::deferred));
  const wait_for_one first;
  auto [order, readError, writeError] = co_await race.async_wait(first, asio::use_awaitable);
  if (order[0] == 0) {
    if (readError) throw boost::system::system_error(readError);
    if (PQconsumeInput(conn_) != 1) fail("PQconsumeInput");
  } else if (writeError) {
    throw boost::system::system_error(writeError);
  }
}

asio::awaitable<Result> ConnectionImpl::execute(const std::string& sql, const std::vector<Param>& params,
                                                const log::Logger& logger) {
  const std::vector<StatementRef> one{{&sql, &params}};
  std::vector<Result> results = co_await run(one, logger);
  co_return std::move(results.front());
}

asio::awaitable<std::vector<Result>> ConnectionImpl::executePipeline(const std::vector<Pipeline::Statement>& statements,
                                                                     const log::Logger& logger) {
  if (statements.empty()) co_return std::vector<Result>{};
  std::vector<StatementRef> refs;
  refs.reserve(statements.size());
  for (const auto& statement : statements) refs.push_back({&statement.sql, &statement.params});
  co_return co_await run(refs, logger);
}

// The answers of one batch, in the order libpq hands them over: the deferred BEGIN's (if any),
// each statement's (each ending with a null result), then the pipeline's sync (if any). It keeps
// the results and the first failures, and moves the batch's state along.
class ConnectionImpl::BatchReader {
public:
  BatchReader(ConnectionImpl& session, bool withBegin, std::size_t count, bool pipelined, bool inBlock,
              const log::Logger& logger)
      : session_(session), logger_(logger), results_(count), first_(withBegin ? 1 : 0),
        expected_(static_cast<int>(count) + first_), syncPending_(pipelined), inBlock_(inBlock) {}

  bool allRead() const { return ended_ == expected_ && !syncPending_; }
  bool confirmed() const { return session_.lastBatch_ >= BatchState::confirmed; }

  // A null result: the statement whose results were coming has ended.
  void statementEnded() { ++ended_; }

  void take(PGresult* raw) {
    Result next(raw);
    switch (PQresultStatus(raw)) {
    case PGRES_TUPLES_OK:
    case PGRES_COMMAND_OK:
    case PGRES_EMPTY_QUERY: keep(std::move(next)); break;
    case PGRES_PIPELINE_SYNC: syncPending_ = false; break;
    case PGRES_PIPELINE_ABORTED: break; // a statement after a failed one did not run
    case PGRES_FATAL_ERROR: refused(raw); break;
    default:
      // COPY and the like: nothing here starts them, and the session cannot be trusted after.
      throw ConnectionError(ConnectionError::Kind::requestFailed,
                            std::string("unexpected result status ") + PQresStatus(PQresultStatus(raw)));
    }
  }

  // The session ended under the batch (libpq read the end of the stream or gave up on it).
  // Before the batch was confirmed that fails it; after, the batch stands.
  void sessionEnded(const char* call) {
    if (!confirmed()) session_.fail(call);
    if (session_.health_ != SessionHealth::lost) endedAfterConfirmation("");
    session_.worsen(SessionHealth::lost);
  }

  // The batch's outcome once everything is read: its results, or its first failure thrown.
  std::vector<Result> outcome() {
    if (beginError_) throw BeginFailed(beginError_);
    if (statementError_) std::rethrow_exception(statementError_);
    return std::move(results_);
  }

private:
  bool ofBegin() const { return first_ == 1 && ended_ == 0; }

  void keep(Result result) {
    if (ofBegin() || ended_ >= expected_) return;
    results_[static_cast<std::size_t>(ended_ - first_)] = std::move(result);
    session_.setBatchState(BatchState::answered);
    // Inside a transaction block the last statement's result confirms the batch; outside one
    // only the ready-for-query (the pipeline's sync) after it does.
    if (inBlock_ && ended_ == expected_ - 1) session_.setBatchState(BatchState::confirmed);
  }

  void refused(const PGresult* raw) {
    const bool goodbye = endsSession(raw);
    if (goodbye) session_.worsen(SessionHealth::lost);
    if (confirmed()) {
      // The session ends after the statements were confirmed (a shutdown after COMMIT's
      // completion): failing them now would report a committed change as lost.
      session_.worsen(SessionHealth::broken);
      const char* code = PQresultErrorField(raw, PG_DIAG_SQLSTATE);
      endedAfterConfirmation(code ? code : "");
      return;
    }
    std::exception_ptr& slot = ofBegin() ? beginError_ : statementError_;
    if (slot) return;
    slot = serverErrorOf(raw);
    if (slot) {
      // A refusal answers the statement; a goodbye in its place does not: the statement may
      // have been cut short or not, and a COMMIT so ended is in doubt.
      if (!ofBegin() && !goodbye) session_.setBatchState(BatchState::answered);
      return;
    }
    // No SQLSTATE: libpq's own failure, typically the connection going away.
    const bool bad = PQstatus(session_.conn_) == CONNECTION_BAD;
    session_.worsen(bad ? SessionHealth::lost : SessionHealth::broken);
    slot = std::make_exception_ptr(
        ConnectionError(bad ? ConnectionError::Kind::connectionLost : ConnectionError::Kind::requestFailed,
                        oneLine(PQresultErrorMessage(raw))));
  }

  void endedAfterConfirmation(const char* sqlState) {
    try {
      logger_.warning("The database session ended after the statement was confirmed; the statement stands",
                      {{"db.sqlstate", sqlState}});
    } catch (...) {
      // A log that fails must not turn a confirmed statement into a failed one.
    }
  }

  ConnectionImpl& session_;
  const log::Logger& logger_;
  std::vector<Result> results_;
  std::exception_ptr beginError_;
  std::exception_ptr statementError_;
  const int first_;    // the position of the caller's first statement among those sent
  const int expected_; // statements sent, the BEGIN included
  int ended_ = 0;      // statements whose results have all arrived
  bool syncPending_;
  const bool inBlock_;
};

void ConnectionImpl::setBatchState(BatchState state) { lastBatch_ = std::max(lastBatch_, state); }

void ConnectionImpl::send(const std::string* begin, const std::vector<StatementRef>& statements, bool pipelined) {
  if (pipelined && PQenterPipelineMode(conn_) != 1) fail("PQenterPipelineMode");
  if (begin && PQsendQueryParams(conn_, begin->c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1) != 1) {
    fail("PQsendQueryParams");
  }
  for (const auto& statement : statements) {
    const std::vector<Param>& params = *statement.params;
    const auto n = params.size();
    ParamArrays<Oid> types(n);
    ParamArrays<const char*> values(n);
    ParamArrays<int> lengths(n);
    ParamArrays<int> formats(n);
    for (std::size_t i = 0; i < n; ++i) {
      formats[i] = 1;
      types[i] = params[i].type;
      if (params[i].value) {
        values[i] = params[i].value->data();
        lengths[i] = static_cast<int>(params[i].value->size());
      }
    }
    // libpq copies the parameters into its output buffer here.
    if (PQsendQueryParams(conn_, statement.sql->c_str(), static_cast<int>(n), types.data(), values.data(),
                          lengths.data(), formats.data(), 1) != 1) {
      fail("PQsendQueryParams");
    }
  }
  if (pipelined && PQpipelineSync(conn_) != 1) fail("PQpipelineSync");
}

asio::awaitable<std::vector<Result>> ConnectionImpl::run(const std::vector<StatementRef>& statements,
                                                         const log::Logger& logger, const std::string* opening) {
  if (busy_) throw std::logic_error("a database connection runs one statement at a time");
  if (health_ != SessionHealth::sound) {
    throw ConnectionError(ConnectionError::Kind::connectionLost, "the connection was closed after an earlier failure");
  }
  busy_ = true;
  noticeLogger_ = &logger;
  struct Reset {
    ConnectionImpl& self;
    ~Reset() {
      self.busy_ = false;
      self.noticeLogger_ = nullptr;
    }
  } reset{*this};

  // An opening BEGIN travels in one pipeline with these statements: one round trip for all.
  const bool pipelined = opening != nullptr || statements.size() > 1;
  if (logger.enabled(log::Level::debug)) {
    if (opening) logger.debug("Running statement", {{"db.statement", *opening}});
    for (const auto& statement : statements) logger.debug("Running statement", {{"db.statement", *statement.sql}});
  }
  const bool inBlock = opening != nullptr || PQtransactionStatus(conn_) != PQTRANS_IDLE;
  lastBatch_ = BatchState::notSent;
  BatchReader reader(*this, opening != nullptr, statements.size(), pipelined, inBlock, logger);
  try {
    ++batchesStarted_;
    send(opening, statements, pipelined);
    setBatchState(BatchState::sent);
    while (!flushOnce()) co_await waitToFlush();
    bool answerBegun = false;
    while (!reader.allRead()) {
      if (PQisBusy(conn_)) {
        const bool read = co_await readAnswer(answerBegun);
        answerBegun = true;
        if (!read) {
          reader.sessionEnded("PQconsumeInput");
          break;
        }
        continue;
      }
      PGresult* raw = PQgetResult(conn_);
      if (raw) {
        reader.take(raw);
      } else if (PQstatus(conn_) == CONNECTION_BAD) {
        // libpq gave up on the session; nothing more will come.
        reader.sessionEnded("PQgetResult");
        break;
      } else {
        reader.statementEnded();
      }
    }
    if (pipelined && health_ != SessionHealth::lost && PQexitPipelineMode(conn_) != 1) fail("PQexitPipelineMode");
  } catch (...) {
    // Cancelled or failed half-way: what the session holds is unknown, so it is never reused.
    worsen(SessionHealth::broken);
    throw;
  }
  setBatchState(BatchState::complete);
  co_return reader.outcome();
}

bool ConnectionImpl::reusable() const {
  return health_ == SessionHealth::sound && (lastBatch_ == BatchState::complete || lastBatch_ == BatchState::notSent) &&
         !busy_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

bool ConnectionImpl::stillAlive() {
  if (health_ != SessionHealth::sound || PQstatus(conn_) != CONNECTION_OK) return false;
  // Looked at before every lend, however recently the session answered: one that the server
  // reset (a restart, another backend's crash) said goodbye and closed its end long before, and
  // must not cost a request; one that answered a moment ago may have been ended since.
  pollfd p{socket_.native_handle(), POLLIN | POLLRDHUP, 0};
  const int ready = ::poll(&p, 1, 0);
  if (ready < 0) return false;
  if (ready == 0) return true;
  // Whatever arrived while idle: a notice, or the server's goodbye (read so that it is logged,
  // and so that a goodbye still without the end of the stream after it marks the session lost).
  const bool consumed = PQconsumeInput(conn_) == 1;
  const bool busy = consumed && PQisBusy(conn_) != 0;
  if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
    markLost();
    return false;
  }
  return consumed && !busy && health_ == SessionHealth::sound && PQstatus(conn_) == CONNECTION_OK;
}

} // namespace vorantide::platform::pg::detail
