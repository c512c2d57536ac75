#include "platform/pg/connection_impl.h"

#include "platform/async/offload.h"
#include "platform/pg/connection_error.h"
#include "platform/pg/libpq_text.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <utility>
#include <stdexcept>

namespace vorantide::platform::pg::detail {

namespace asio = boost::asio;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;
using asio::posix::stream_descriptor;

namespace {

// Rides at the end of the batch that opens a transaction: the transaction's id, by which a fresh
// session can ask (txid_status) whether it committed when its own session is lost after COMMIT
// was sent. It comes after the caller's first statements, which may set the transaction's
// isolation level (allowed only before any query).
const std::string kTakeTransactionId = "SELECT txid_current()";
const std::vector<Param> kNoParams;
// Read once a session opens (see SessionIdentity), free of the session's statement time-out: the
// first statement of a new server process is slow while it fills its caches, and the session must
// not fail for it. RESET brings back the time-out the session was started with.
const std::vector<Pipeline::Statement> kIdentifySession{
    {"SET statement_timeout = 0", {}},
    {"SELECT s.pid, (extract(epoch FROM s.backend_start) * 1000000)::int8, " + std::string(kServerLife) +
         " FROM pg_stat_get_activity(pg_backend_pid()) AS s",
     {}},
    {"RESET statement_timeout", {}},
};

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

// The host as libpq wants it: IPv6 literals without the brackets of a URL.
std::string bareHost(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// The socket is registered with Asio only while we wait on it, because libpq may close it and
// open another one between two PQconnectPoll calls; a stale registration could then point at a
// descriptor number that someone else has been given meanwhile.
class Registration {
public:
  Registration(stream_descriptor& socket, int fd) : socket_(socket) { socket_.assign(fd); }
  ~Registration() {
    if (socket_.is_open()) socket_.release();
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

private:
  stream_descriptor& socket_;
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

namespace {

// Where libpq connects: the host names (kept for TLS verification) and, for a name, the
// addresses it resolved to, as libpq's comma-separated lists.
struct HostLists {
  std::string hosts;
  std::string addresses;
};

// libpq would resolve a host name with a blocking getaddrinfo inside PQconnectPoll; it is
// resolved here instead and libpq gets the addresses.
asio::awaitable<HostLists> resolveHost(asio::any_io_executor executor, const std::string& host, const std::string& port,
                                       asio::steady_timer& deadline, const std::string& timedOut) {
  if (host.empty() || host.front() == '/') co_return HostLists{host, ""};
  boost::system::error_code parseError;
  asio::ip::make_address(host, parseError);
  if (!parseError) co_return HostLists{host, host};

  asio::ip::tcp::resolver resolver(executor);
  auto race =
      make_parallel_group(resolver.async_resolve(host, port, asio::deferred), deadline.async_wait(asio::deferred));
  const wait_for_one first;
  auto [order, resolveError, endpoints, timerError] = co_await race.async_wait(first, asio::use_awaitable);
  if (order[0] == 1 && !timerError) throw ConnectionError(ConnectionError::Kind::connectTimedOut, timedOut);
  if (resolveError) {
    throw ConnectionError(ConnectionError::Kind::connectFailed,
                          "could not resolve host \"" + host + "\": " + resolveError.message());
  }
  HostLists lists;
  std::vector<std::string> seen;
  for (const auto& entry : endpoints) {
    std::string address = entry.endpoint().address().to_string();
    if (std::find(seen.begin(), seen.end(), address) != seen.end()) continue;
    seen.push_back(address);
    if (!lists.hosts.empty()) {
      lists.hosts += ',';
      lists.addresses += ',';
    }
    lists.hosts += host;
    lists.addresses += address;
  }
  if (seen.empty()) {
    throw ConnectionError(ConnectionError::Kind::connectFailed, "could not resolve host \"" + host + "\"");
  }
  co_return lists;
}

// The keywords and values PQconnectStartParams takes, owning their text.
class ConnectKeywords {
public:
  void add(const char* key, std::string value) { entries_.emplace_back(key, std::move(value)); }
  // Null-terminated arrays into this object; valid while it lives unchanged.
  std::vector<const char*> keys() const {
    return column([](const auto& e) { return e.first; });
  }
  std::vector<const char*> values() const {
    return column([](const auto& e) { return e.second.c_str(); });
  }

private:
  template <class Pick>
  std::vector<const char*> column(Pick pick) const {
    std::vector<const char*> out;
    out.reserve(entries_.size() + 1);
    for (const auto& entry : entries_) out.push_back(pick(entry));
    out.push_back(nullptr);
    return out;
  }
  std::vector<std::pair<const char*, std::string>> entries_;
};

ConnectKeywords connectKeywords(const ConnectionSettings& settings, const PoolOptions& options,
                                const HostLists& hostLists, const std::string& port) {
  ConnectKeywords keywords;
  // Keepalives are silent while sent data waits for its acknowledgement; this bounds that wait
  // by the same total in which they give up on a silent peer.
  const long long keepaliveTotal = options.keepaliveIdle.count() +
                                   options.keepaliveInterval.count() * static_cast<long long>(options.keepaliveCount);
  if (!hostLists.hosts.empty()) keywords.add("host", hostLists.hosts);
  if (!hostLists.addresses.empty()) keywords.add("hostaddr", hostLists.addresses);
  keywords.add("port", port);
  if (!settings.user.empty()) keywords.add("user", settings.user);
  if (settings.password) keywords.add("password", *settings.password);
  if (!settings.database.empty()) keywords.add("dbname", settings.database);
  keywords.add("sslmode", settings.sslMode.value_or("disable"));
  keywords.add("gssencmode", "disable");
  keywords.add("client_encoding", "UTF8");
  // libpq ignores these for a Unix-domain socket.
  keywords.add("keepalives", "1");
  keywords.add("keepalives_idle", std::to_string(options.keepaliveIdle.count()));
  keywords.add("keepalives_interval", std::to_string(options.keepaliveInterval.count()));
  keywords.add("keepalives_count", std::to_string(options.keepaliveCount));
  const std::string userTimeout = std::to_string(std::min<long long>(keepaliveTotal * 1000, INT_MAX));
  if (keepaliveTotal > 0) keywords.add("tcp_user_timeout", userTimeout);
  // The server's own settings for the session, set at start-up, so that they cost no statement
  // and RESET comes back to them.
  std::string serverSettings;
  auto set = [&serverSettings](const char* name, long long value) {
    if (value <= 0) return; // the server's own
    if (!serverSettings.empty()) serverSettings += ' ';
    serverSettings += "-c " + std::string(name) + "=" + std::to_string(value);
  };
  set("statement_timeout", options.statementTimeout.count());
  set("idle_in_transaction_session_timeout", options.idleInTransactionTimeout.count());
  // The server ignores these for a Unix-domain socket too.
  set("tcp_keepalives_idle", options.keepaliveIdle.count());
  set("tcp_keepalives_interval", options.keepaliveInterval.count());
  set("tcp_keepalives_count", options.keepaliveCount);
  set("tcp_user_timeout", std::min<long long>(keepaliveTotal * 1000, INT_MAX));
  if (!serverSettings.empty()) keywords.add("options", serverSettings);
  return keywords;
}

} // namespace

asio::awaitable<std::unique_ptr<ConnectionImpl>> ConnectionImpl::open(asio::any_io_executor executor,
                                                                      const ConnectionSettings& settings,
                                                                      const PoolOptions& options,
                                                                      const log::Logger& fallbackLogger) {
  const std::chrono::milliseconds timeout = options.connectTimeout;
  asio::steady_timer deadline(executor, timeout);
  const std::string timedOut = "no session within " + std::to_string(timeout.count()) + " ms";
  const std::string port = std::to_string(settings.port);
  const std::string host = bareHost(settings.host);

  const HostLists hostLists = co_await resolveHost(executor, host, port, deadline, timedOut);
  const ConnectKeywords keywords = connectKeywords(settings, options, hostLists, port);
  const std::vector<const char*> keys = keywords.keys();
  const std::vector<const char*> values = keywords.values();
  PGconn* raw = PQconnectStartParams(keys.data(), values.data(), 0);
  if (!raw) throw ConnectionError(ConnectionError::Kind::connectFailed, "out of memory");
  auto impl = std::make_unique<ConnectionImpl>(executor, raw, fallbackLogger);
  // libpq's own texts then carry the server's primary message without DETAIL, HINT or CONTEXT,
  // which may quote rows and values (this already applies to a refused log-in).
  PQsetErrorVerbosity(raw, PQERRORS_TERSE);
  if (PQstatus(raw) == CONNECTION_BAD) {
    throw ConnectionError(ConnectionError::Kind::connectFailed, oneLine(PQerrorMessage(raw)));
  }
  co_await impl->awaitSession(deadline, timedOut);
  if (PQsetnonblocking(raw, 1) != 0) impl->fail("PQsetnonblocking");
  impl->watchDuplicateSocket();
  const std::vector<Result> identified = co_await impl->executePipeline(kIdentifySession, fallbackLogger);
  const Result& identity = identified[1];
  if (identity.size() != 1) {
    throw ConnectionError(ConnectionError::Kind::connectFailed, "the session does not find its own server process");
  }
  impl->identity_ = SessionIdentity{
      .pid = identity.front().get<std::int32_t>(0),
      .startedMicros = identity.front().get<std::int64_t>(1),
      .serverLife = identity.front().get<std::string>(2),
  };
  co_return impl;
}

asio::awaitable<void> ConnectionImpl::awaitSession(asio::steady_timer& deadline, const std::string& timedOut) {
  // As libpq asks: start as if PQconnectPoll had said "writing", then wait for what it says.
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (status != PGRES_POLLING_OK) {
    if (status == PGRES_POLLING_FAILED) {
      throw ConnectionError(ConnectionError::Kind::connectFailed, oneLine(PQerrorMessage(conn_)));
    }
    const int fd = PQsocket(conn_);
    if (fd < 0) throw ConnectionError(ConnectionError::Kind::connectFailed, oneLine(PQerrorMessage(conn_)));
    {
      Registration registration(socket_, fd);
      auto wait = status == PGRES_POLLING_READING ? stream_descriptor::wait_read : stream_descriptor::wait_write;
      auto race = make_parallel_group(socket_.async_wait(wait, asio::deferred), deadline.async_wait(asio::deferred));
      const wait_for_one first;
      auto [order, socketError, timerError] = co_await race.async_wait(first, asio::use_awaitable);
      if (order[0] == 1 && !timerError) throw ConnectionError(ConnectionError::Kind::connectTimedOut, timedOut);
      if (socketError) throw boost::system::system_error(socketError);
    }
    status = PQconnectPoll(conn_);
  }
}

void ConnectionImpl::watchDuplicateSocket() {
  // Asio watches a duplicate of the socket. libpq closes its own descriptor the moment it reads
  // the end of the stream, and the number may go to a new socket at once (another session's,
  // on any thread); a registration under the old number would be removed when this session
  // goes, taking the new socket's wake-ups with it, and that session would wait forever.
  const int watched = ::fcntl(PQsocket(conn_), F_DUPFD_CLOEXEC, 0);
  if (watched < 0) {
    throw ConnectionError(ConnectionError::Kind::connectFailed,
                          std::string("could not duplicate the socket: ") + std::strerror(errno));
  }
  boost::system::error_code assignError;
  socket_.assign(watched, assignError);
  if (assignError) {
    ::close(watched);
    throw ConnectionError(ConnectionError::Kind::connectFailed, "could not watch the socket: " + assignError.message());
  }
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

void ConnectionImpl::send(const std::optional<std::string>& begin, const std::vector<StatementRef>& statements,
                          bool pipelined) {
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
                                                         const log::Logger& logger) {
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

  // A deferred BEGIN travels in one pipeline with these statements: one round trip for all.
  const std::optional<std::string> begin = std::exchange(deferredBegin_, std::nullopt);
  const bool pipelined = begin.has_value() || statements.size() > 1;
  if (logger.enabled(log::Level::debug)) {
    if (begin) logger.debug("Running statement", {{"db.statement", *begin}});
    for (const auto& statement : statements) logger.debug("Running statement", {{"db.statement", *statement.sql}});
    if (begin) logger.debug("Running statement", {{"db.statement", kTakeTransactionId}});
  }
  const bool inBlock = begin.has_value() || PQtransactionStatus(conn_) != PQTRANS_IDLE;
  std::vector<StatementRef> batch = statements;
  if (begin) batch.push_back({&kTakeTransactionId, &kNoParams});
  lastBatch_ = BatchState::notSent;
  BatchReader reader(*this, begin.has_value(), batch.size(), pipelined, inBlock, logger);
  try {
    send(begin, batch, pipelined);
    setBatchState(BatchState::sent);
    if (begin) transactionSent_ = true;
    while (!flushOnce()) co_await waitToFlush();
    while (!reader.allRead()) {
      if (PQisBusy(conn_)) {
        co_await socket_.async_wait(stream_descriptor::wait_read, asio::use_awaitable);
        if (PQconsumeInput(conn_) != 1) {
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
  std::vector<Result> results = reader.outcome();
  if (begin) {
    transactionId_ = results.back().front().get<std::int64_t>(0);
    results.pop_back();
  }
  co_return results;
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
