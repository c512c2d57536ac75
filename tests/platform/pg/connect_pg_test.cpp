// Connecting: what the client asks of the server, how failures read, and where notices go.

#include "platform/errors/describe_exception.h"
#include "platform/pg/client.h"
#include "platform/pg/pg_test_support.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

namespace vorantide::platform::pg {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using errors::describeException;
using vorantide::testing::runAsync;
using vorantide::testing::settingsFor;
using namespace std::chrono_literals;

// Each client here runs on the shared io_, and runAsync restarts that context for every call, so a
// test can run one operation after another on it.
class PgConnectPgTest : public vorantide::testing::PgTest {
protected:
  // Makes one attempt through a pool of a single connection and returns the ConnectionError it
  // ends in. An exception of another type is not caught and fails the calling test.
  ConnectionError connectError(const ConnectionSettings& settings, std::chrono::milliseconds timeout = 5s) {
    Client client(io_.get_executor(), settings, PoolOptions{.maxConnections = 1, .connectTimeout = timeout});
    try {
      runAsync(io_, client.query("SELECT 1"));
    } catch (const ConnectionError& e) {
      EXPECT_EQ(client.stats().open, 0u); // the failed attempt gave its place back
      return e;
    }
    // ADD_FAILURE records the failure but does not return, so a value is still needed. Its
    // poolClosed kind matches no expected kind in the table below.
    ADD_FAILURE() << "connected";
    return ConnectionError(ConnectionError::Kind::poolClosed, "");
  }

  asio::io_context io_;
};

TEST_F(PgConnectPgTest, FailuresAreOneLineAndKeepThePasswordOut) {
  using K = ConnectionError::Kind;
  // Port 0 lets the system pick a free port, read back in the last case. The kernel completes the
  // TCP handshake from the listen backlog, so the client connects and then waits for a reply.
  tcp::acceptor silent(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)); // accepts, never answers
  // The server refuses this one with a DETAIL line, which stays out of our text.
  const std::string closed = db().name() + "_closed";
  // The drops clear what an interrupted run left behind. Each statement has its own exec because
  // PostgreSQL refuses to create or drop a database inside a transaction block, which several
  // statements in one string would form.
  db().exec("DROP DATABASE IF EXISTS " + closed);
  db().exec("CREATE DATABASE " + closed);
  // PostgreSQL grants CONNECT on a new database to PUBLIC, so without this the outsider would be
  // let in.
  db().exec("REVOKE CONNECT ON DATABASE " + closed + " FROM PUBLIC");
  const std::string outsider = db().name() + "_outsider";
  db().exec("DROP ROLE IF EXISTS " + outsider);
  // LOGIN is needed because CREATE ROLE defaults to NOLOGIN, which would be refused earlier and
  // with a different message.
  db().exec("CREATE ROLE " + outsider + " LOGIN");
  struct Case {
    const char* what;
    std::function<void(ConnectionSettings&)> change;
    K kind;
    const char* mentions;
    // Failures the server or the resolver report come well within the long bound however loaded
    // the machine; only the silent server waits out a short one.
    std::chrono::milliseconds timeout = 10s;
  };
  const Case cases[] = {
      {"refused", [](ConnectionSettings& s) { s.port = 1; }, K::connectFailed, "refused"},
      {"no such host", [](ConnectionSettings& s) { s.host = "no-such-host.invalid"; }, K::connectFailed,
       "could not resolve host \"no-such-host.invalid\""},
      {"no such database", [](ConnectionSettings& s) { s.database = "no_such_database"; }, K::connectFailed,
       "does not exist"},
      {"TLS required, server without TLS", [](ConnectionSettings& s) { s.sslMode = "require"; }, K::connectFailed,
       "SSL"},
      {"unknown sslmode", [](ConnectionSettings& s) { s.sslMode = "sometimes"; }, K::connectFailed, "sslmode"},
      {"no right to connect",
       [&](ConnectionSettings& s) {
         s.user = outsider;
         s.database = closed;
       },
       K::connectFailed, "permission denied for database"},
      {"server never answers", [&](ConnectionSettings& s) { s.port = silent.local_endpoint().port(); },
       K::connectTimedOut, "no session within 300 ms", 300ms},
  };
  // The checks are EXPECTs, so a failed case neither hides the later ones nor skips the drops at
  // the end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectionSettings settings = settingsFor(db());
    // A distinctive password, so that finding its "s3cret" part in the text can only mean it
    // leaked.
    settings.password = "pw-s3cret";
    c.change(settings);
    const ConnectionError e = connectError(settings, c.timeout);
    const std::string text = e.what();
    EXPECT_EQ(e.kind(), c.kind) << text;
    EXPECT_NE(text.find(c.mentions), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("DETAIL"), std::string::npos) << text;
    // The DETAIL of the refused right speaks of the CONNECT privilege, so this catches its wording
    // even if the label were stripped.
    EXPECT_EQ(text.find("privilege"), std::string::npos) << text;
  }
  db().exec("DROP DATABASE " + closed);
  db().exec("DROP ROLE " + outsider);
}

// The first bytes a client sends say whether it asks for TLS (an SSLRequest) or starts in the
// clear (a StartupMessage of protocol 3.0).
TEST_F(PgConnectPgTest, TlsIsRequestedOnlyWhenAnSslModeIsNamed) {
  // Returns the second four bytes the client sends. Both packet kinds open with a four-byte length
  // followed by a four-byte code, so eight bytes tell them apart.
  auto firstPacketCode = [&](std::optional<std::string> sslMode) {
    tcp::acceptor listener(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::array<unsigned char, 8> head{};
    asio::co_spawn(
        io_,
        [&]() -> awaitable<void> {
          auto peer = co_await listener.async_accept(asio::use_awaitable);
          const asio::mutable_buffer into = asio::buffer(head);
          // Completes only when all eight bytes are in. The peer socket then closes with the
          // coroutine, so the client gets no session.
          co_await asio::async_read(peer, into, asio::use_awaitable);
        },
        asio::detached);
    ConnectionSettings settings = settingsFor(db());
    settings.port = listener.local_endpoint().port();
    settings.sslMode = std::move(sslMode);
    // Called for its effect: it runs io_, and with it the accepting coroutine spawned above. The
    // error itself does not matter here.
    connectError(settings);
    // The code is in network byte order: 04 D2 16 2F gives 80877103, and 00 03 00 00 gives 196608.
    // Widening each byte first keeps the shift by 24 out of signed int. If nothing arrived the
    // result is 0, which matches neither constant.
    return (std::uint32_t{head[4]} << 24) | (std::uint32_t{head[5]} << 16) | (std::uint32_t{head[6]} << 8) | head[7];
  };
  constexpr std::uint32_t sslRequest = 80877103;
  constexpr std::uint32_t protocol3 = 196608;
  EXPECT_EQ(firstPacketCode(std::nullopt), protocol3);
  EXPECT_EQ(firstPacketCode("disable"), protocol3);
  EXPECT_EQ(firstPacketCode("prefer"), sslRequest);
  EXPECT_EQ(firstPacketCode("require"), sslRequest);
}

TEST_F(PgConnectPgTest, SessionSettingsAndNamedHosts) {
  ConnectionSettings settings = settingsFor(db());
  settings.host = "localhost"; // resolved by the client, not by libpq
  Client client(io_.get_executor(), settings);
  // inet_client_addr() is NULL over a Unix-domain socket, so the last column tells the two
  // transports apart.
  auto row = runAsync(io_, client.query("SELECT current_setting('client_encoding'), current_database(), "
                                        "current_user, inet_client_addr() IS NOT NULL"))
                 .front();
  EXPECT_EQ(row.get<std::string>(0), "UTF8");
  EXPECT_EQ(row.get<std::string>(1), db().name());
  EXPECT_EQ(row.get<std::string>(2), db().user());
  EXPECT_TRUE(row.get<bool>(3)); // over TCP
}

// By default libpq prints notices to stderr, so the test captures that stream as well as the log.
TEST_F(PgConnectPgTest, NoticesGoToTheLoggerNeverToStandardError) {
  std::mutex mutex;
  std::vector<std::string> lines;
  // The sink refers to the two locals above, and resetSink() below removes it before they go.
  log::setSink([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  // Flushed first so that earlier buffered output is not counted as the client's.
  std::fflush(stderr);
  // Redirecting the descriptor, not just the stream, also catches C code writing to stderr. The
  // duplicate keeps the original for restoring.
  const int savedStderr = ::dup(STDERR_FILENO);
  std::FILE* captured = std::tmpfile();
  ::dup2(::fileno(captured), STDERR_FILENO);

  {
    // The block destroys the client while stderr is still redirected, so output from its shutdown
    // would be counted too.
    Client client(io_.get_executor(), settingsFor(db()), {}, log::Logger("ClientLog", log::Level::trace));
    const log::Logger statementLog("StatementLog", log::Level::trace);
    // Notices of a statement given its own logger appear under that label; the statements below
    // pass none and fall to the client's logger.
    runAsync(io_, client.query(statementLog,
                               "DO $$ BEGIN RAISE NOTICE 'hello notice'; RAISE WARNING 'careful now'; END $$"));
    runAsync(io_, client.query("CREATE TABLE IF NOT EXISTS twice (n int)"));
    runAsync(io_, client.query("CREATE TABLE IF NOT EXISTS twice (n int)")); // "already exists, skipping"
  }

  // Pushes buffered text into the temporary file before the descriptor is switched back.
  std::fflush(stderr);
  ::dup2(savedStderr, STDERR_FILENO);
  ::close(savedStderr);
  // The writes went through another descriptor, so the size is taken by seeking to the end.
  std::fseek(captured, 0, SEEK_END);
  const long stderrBytes = std::ftell(captured);
  std::fclose(captured);
  log::resetSink();

  EXPECT_EQ(stderrBytes, 0);
  // Matches part of a line, such as "debug [StatementLog] hello notice", so text before the level
  // is ignored. A NOTICE is expected at debug and a WARNING at warning.
  auto has = [&](const std::string& level, const std::string& label, const std::string& text) {
    for (const auto& line : lines) {
      if (line.find(level + " [" + label + "] " + text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("debug", "StatementLog", "hello notice"));
  EXPECT_TRUE(has("warning", "StatementLog", "careful now"));
  EXPECT_TRUE(has("debug", "ClientLog", "relation \"twice\" already exists, skipping"));
}

// Notices are logged from inside libpq, which is C: a logger that throws must not unwind through it.
TEST_F(PgConnectPgTest, ALoggerThatThrowsDoesNotBreakTheStatement) {
  // The function warns and then returns its argument, so one statement both triggers the logger
  // and has a result that must survive.
  db().exec("CREATE OR REPLACE FUNCTION warned(n int) RETURNS int LANGUAGE plpgsql AS "
            "$$ BEGIN RAISE WARNING 'careful now'; RETURN n; END $$");
  log::setSink([](std::string_view) { throw std::runtime_error("sink full"); });
  Client client(io_.get_executor(), settingsFor(db()), {}, log::Logger("ClientLog", log::Level::warning));
  std::int32_t value = 0;
  // The exception is held so that the throwing sink is removed on either path before the outcome
  // is checked.
  std::exception_ptr failure;
  try {
    value = runAsync(io_, client.query("SELECT warned(5)")).front().get<std::int32_t>(0);
  } catch (...) {
    failure = std::current_exception();
  }
  log::resetSink();
  EXPECT_FALSE(failure) << describeException(failure);
  EXPECT_EQ(value, 5);
}

} // namespace
} // namespace vorantide::platform::pg
