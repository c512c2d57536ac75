// Opening a session: the host resolved off libpq, the keywords it connects with, the wait for the
// session without blocking, the socket Asio watches, and who the session is on the server.

#include "platform/pg/connection_error.h"
#include "platform/pg/connection_impl.h"
#include "platform/pg/libpq_text.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace vorantide::platform::pg::detail {

namespace asio = boost::asio;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;
using asio::posix::stream_descriptor;

namespace {

// Read once a session opens (see SessionIdentity), free of the session's statement time-out: the
// first statement of a new server process is slow while it fills its caches, and the session must
// not fail for it. RESET brings back the time-out the session was started with. The session may
// end its own sessions' processes when its role may run pg_terminate_backend (whichever form the
// server has) and has the rights of the role it logged in as, whose processes they are, or those
// of pg_signal_backend.
const std::vector<Pipeline::Statement> kIdentifySession{
    {"SET statement_timeout = 0", {}},
    {"SELECT s.pid, (extract(epoch FROM s.backend_start) * 1000000)::int8, " + std::string(ServerLife::kExpression) +
         ", coalesce(has_function_privilege(coalesce("
         "to_regprocedure('pg_catalog.pg_terminate_backend(integer, bigint)'), "
         "to_regprocedure('pg_catalog.pg_terminate_backend(integer)')), 'EXECUTE'), false) "
         "AND (pg_has_role(session_user, 'USAGE') OR pg_has_role('pg_signal_backend', 'USAGE')) "
         "FROM pg_stat_get_activity(pg_backend_pid()) AS s",
     {}},
    {"RESET statement_timeout", {}},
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
  const Row row = identity.front();
  impl->identity_ = SessionIdentity{
      .pid = row.get<std::int32_t>(0),
      .startedMicros = row.get<std::optional<std::int64_t>>(1),
      .life = ServerLife(row.get<std::string>(2)),
      .mayEndSessions = row.get<bool>(3),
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

} // namespace vorantide::platform::pg::detail
