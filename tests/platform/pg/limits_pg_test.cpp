// Waits that end: for a connection while all are lent out, for a statement stuck behind a lock,
// and for a peer that went silent (the keepalives the sessions ask for).

#include "platform/errors/describe_exception.h"
#include "platform/pg/client.h"
#include "platform/pg/pg_test_support.h"
#include "support/held_lock.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vorantide::platform::pg {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using errors::describeException;
using vorantide::testing::HeldLock;
using vorantide::testing::runAsync;
using vorantide::testing::settingsFor;
using namespace std::chrono_literals;

// The socket options of this process's sockets whose local port is `port`.
struct SocketLimits {
  int keepalive = -1;
  int idle = -1;
  int interval = -1;
  int count = -1;
  int userTimeoutMs = -1;
  friend bool operator==(const SocketLimits&, const SocketLimits&) = default;
};

std::vector<SocketLimits> limitsOfSocketsOnPort(int port) {
  std::vector<SocketLimits> found;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (entry->d_name[0] == '.' || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    int local = -1;
    if (address.ss_family == AF_INET) local = ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) local = ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
    if (local != port) continue;
    SocketLimits limits;
    auto get = [fd](int level, int name, int& value) {
      socklen_t size = sizeof value;
      ::getsockopt(fd, level, name, &value, &size);
    };
    get(SOL_SOCKET, SO_KEEPALIVE, limits.keepalive);
    get(IPPROTO_TCP, TCP_KEEPIDLE, limits.idle);
    get(IPPROTO_TCP, TCP_KEEPINTVL, limits.interval);
    get(IPPROTO_TCP, TCP_KEEPCNT, limits.count);
    get(IPPROTO_TCP, TCP_USER_TIMEOUT, limits.userTimeoutMs);
    found.push_back(limits);
  }
  if (dir) ::closedir(dir);
  return found;
}

class PgLimitsPgTest : public vorantide::testing::PgTest {
protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    db().exec("DROP TABLE IF EXISTS marks; CREATE TABLE marks (n int)");
  }

  Client& makeClient(PoolOptions options) {
    client_.emplace(io_.get_executor(), settingsFor(db()), options, log::Logger("PoolLog"));
    return *client_;
  }

  template <class T>
  T run(awaitable<T> op) {
    return runAsync(io_, std::move(op));
  }

  asio::io_context io_;
  std::optional<Client> client_;
};

// The session's statement_timeout cancels a statement waiting on a lock held elsewhere, in a
// transaction or not, and the session stays fit for use; RESET comes back to the limit.
TEST_F(PgLimitsPgTest, AStatementWaitingOnAHeldLockEndsAtTheStatementTimeOut) {
  Client& client = makeClient(PoolOptions{.maxConnections = 1, .statementTimeout = 200ms});
  const std::string shown = run(client.withConnection([](Connection& c) -> awaitable<std::string> {
    co_await c.query("SET statement_timeout = 0");
    co_await c.query("RESET statement_timeout");
    co_return (co_await c.query("SHOW statement_timeout")).front().get<std::string>(0);
  }));
  EXPECT_EQ(shown, "200ms");
  const std::int32_t pid = run(client.query("SELECT pg_backend_pid()")).front().get<std::int32_t>(0);

  HeldLock lock(db(), "LOCK TABLE marks");
  try {
    run(client.query("INSERT INTO marks VALUES (1)"));
    ADD_FAILURE() << "inserted";
  } catch (const ServerError& e) {
    EXPECT_EQ(e.sqlState(), "57014") << e.what();
  }
  try {
    run(client.withTransaction(
        [](Connection& c) -> awaitable<void> { co_await c.query("INSERT INTO marks VALUES (2)"); }));
    ADD_FAILURE() << "committed";
  } catch (const TransactionError& e) {
    ASSERT_NE(e.causeAs<ServerError>(), nullptr) << e.what();
    EXPECT_EQ(e.causeAs<ServerError>()->sqlState(), "57014");
  }
  lock.release();

  run(client.query("INSERT INTO marks VALUES (3)"));
  EXPECT_EQ(db().scalar("SELECT string_agg(n::text, ',') FROM marks"), "3");
  EXPECT_EQ(run(client.query("SELECT pg_backend_pid()")).front().get<std::int32_t>(0), pid); // the same session
}

// Every connection lent out and none coming back: a caller waits the pool's limit, is refused,
// and the pool's log says the pool was exhausted. A connection coming back serves again.
TEST_F(PgLimitsPgTest, AWaitForAConnectionEndsAtTheLimitWithALogLine) {
  std::mutex mutex;
  std::vector<std::string> lines;
  log::setSink([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  Client& client = makeClient(PoolOptions{.maxConnections = 1, .acquireTimeout = 200ms});
  asio::steady_timer gate(io_, asio::steady_timer::time_point::max());
  bool held = false;
  asio::co_spawn(io_, client.withConnection([&](Connection& c) -> awaitable<void> {
    co_await c.query("SELECT 1");
    held = true;
    boost::system::error_code ec;
    auto untilCancelled = asio::redirect_error(use_awaitable, ec);
    co_await gate.async_wait(std::move(untilCancelled));
  }),
                 [](std::exception_ptr e) {
                   if (e) ADD_FAILURE() << describeException(e);
                 });

  std::optional<ConnectionError> refused;
  run([&]() -> awaitable<void> {
    while (!held) {
      asio::steady_timer tick(co_await asio::this_coro::executor, 1ms);
      co_await tick.async_wait(use_awaitable);
    }
    try {
      co_await client.query("SELECT 2");
    } catch (const ConnectionError& e) {
      refused = e;
    }
    EXPECT_EQ(client.stats().waiting, 0u);
    gate.cancel();
  }());
  log::resetSink();

  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), ConnectionError::Kind::poolExhausted);
  EXPECT_STREQ(refused->what(), "no database connection free: all 1 in use for 200 ms");
  const std::string expected = log::Logger("PoolLog").format(
      log::Level::warning, "Database connection pool exhausted: no connection came free in time",
      {{"db.pool.max_connections", "1"}, {"db.pool.wait_ms", "200"}, {"db.pool.waiting", "0"}});
  int logged = 0;
  for (const auto& line : lines) logged += line.find(expected) != std::string::npos;
  EXPECT_EQ(logged, 1);

  EXPECT_EQ(run(client.query("SELECT 3")).front().get<std::int32_t>(0), 3);
  EXPECT_EQ(client.stats().open, 1u);
}

// A peer that vanishes without a word (a partition, a dead host) is noticed through keepalives,
// and sent data left unacknowledged is given up on in the same time. The server is told the same
// for its side, and to end a session left idle in a transaction, so that a session whose client
// vanished does not hold its locks for hours.
TEST_F(PgLimitsPgTest, SessionsProbeASilentPeerOnBothSides) {
  Client& client = makeClient(PoolOptions{.maxConnections = 1,
                                          .idleInTransactionTimeout = 2500ms,
                                          .keepaliveIdle = 7s,
                                          .keepaliveInterval = 3s,
                                          .keepaliveCount = 4});
  const auto port = run(client.query("SELECT inet_client_port()")).front().get<std::int32_t>(0);
  const auto sockets = limitsOfSocketsOnPort(port);
  ASSERT_FALSE(sockets.empty());
  for (const auto& limits : sockets) EXPECT_EQ(limits, (SocketLimits{1, 7, 3, 4, 19'000}));

  const std::string serverSide =
      run(client.query("SELECT concat_ws(' ', current_setting('tcp_keepalives_idle'), "
                       "current_setting('tcp_keepalives_interval'), current_setting('tcp_keepalives_count'), "
                       "current_setting('tcp_user_timeout'), current_setting('idle_in_transaction_session_timeout'))"))
          .front()
          .get<std::string>(0);
  EXPECT_EQ(serverSide, "7 3 4 19000 2500ms");
}

} // namespace
} // namespace vorantide::platform::pg
