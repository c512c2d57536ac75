// Sessions that end at the worst moments, made exact by a proxy that holds a statement's Sync
// while the server process is ended, or drops a batch unanswered: what counts as done, what
// runs again, and a dead session's socket number taken over by a new one.

#include "platform/errors/describe_exception.h"
#include "platform/pg/client.h"
#include "platform/pg/pg_test_support.h"
#include "support/pg_fault_proxy.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorantide::platform::pg {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using errors::describeException;
using asio::use_awaitable;
using vorantide::testing::PgFaultProxy;
using vorantide::testing::runAsync;
using vorantide::testing::settingsFor;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

class SessionLossPgTest : public vorantide::testing::PgTest {
protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    db().exec("DROP TABLE IF EXISTS marks; CREATE TABLE marks (n int)");
  }
  void TearDown() override {
    client_.reset();
    proxy_.reset();
  }

  // A client whose sessions all go through the fault proxy.
  Client& makeProxiedClient(std::size_t maxConnections) {
    const vorantide::testing::TestDatabase& database = db(); // not looked up from the proxy's threads
    proxy_ = std::make_unique<PgFaultProxy>(database.host(), database.port(), [&database](int pid) {
      database.exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
    });
    ConnectionSettings settings = settingsFor(db());
    settings.host = "127.0.0.1";
    settings.port = proxy_->port();
    client_.emplace(io_.get_executor(), settings, PoolOptions{.maxConnections = maxConnections});
    return *client_;
  }

  template <class T>
  T run(awaitable<T> op) {
    return runAsync(io_, std::move(op));
  }

  // Runs the statements in one transaction, or each on its own; the error, if any.
  std::exception_ptr runStatements(const std::vector<std::string>& statements, bool inTransaction, int& runs) {
    try {
      if (inTransaction) {
        run(client_->withTransaction([&](Connection& c) -> awaitable<void> {
          ++runs;
          for (const auto& sql : statements) co_await c.query(sql);
        }));
      } else {
        ++runs;
        for (const auto& sql : statements) run(client_->query(sql));
      }
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  std::string marks() { return db().scalar("SELECT string_agg(n::text, ',' ORDER BY n) FROM marks"); }

  asio::io_context io_;
  std::unique_ptr<PgFaultProxy> proxy_;
  std::optional<Client> client_;
};

// The server answers the statement, then the session ends before its ready-for-query. Whether
// the work stands depends on what that answer confirmed: COMMIT's completion is a commit; a
// statement outside a transaction commits only at the Sync that never ran.
TEST_F(SessionLossPgTest, ASessionEndingAfterAnAnswerFailsOnlyWorkTheAnswerDidNotConfirm) {
  Client& client = makeProxiedClient(1);
  struct Case {
    const char* what;
    std::string needle;
    bool inTransaction;
    std::vector<std::string> statements;
    bool succeeds;
    const char* stored;
  };
  auto insert = [](int n) { return "INSERT INTO marks VALUES (" + std::to_string(n) + ")"; };
  const Case cases[] = {
      {"COMMIT completes", "COMMIT", true, {insert(1)}, true, "1"},
      {"a later statement of a transaction answers", insert(3), true, {insert(2), insert(3)}, false, ""},
      {"the first statement of a transaction, sent with BEGIN, answers", insert(4), true, {insert(4)}, false, ""},
      {"a statement outside a transaction answers", insert(5), false, {insert(5)}, false, ""},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    db().exec("DELETE FROM marks");
    run(client.query("SELECT 1")); // a live session waits in the pool
    const int sessions = proxy_->sessions();
    const int struck = proxy_->struck();
    proxy_->arm(c.needle, PgFaultProxy::Fault::endAfterAnswer);

    int runs = 0;
    std::exception_ptr error = runStatements(c.statements, c.inTransaction, runs);
    EXPECT_EQ(proxy_->struck(), struck + 1);
    EXPECT_EQ(error == nullptr, c.succeeds) << describeException(error);
    EXPECT_EQ(marks(), c.stored);
    // Nothing ran again: the work was answered, and the answer decided it.
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(proxy_->sessions(), sessions);
    // The ended session was not kept: the next statement gets a new one.
    EXPECT_EQ(run(client.query("SELECT 2")).front().get<std::int32_t>(0), 2);
    EXPECT_EQ(proxy_->sessions(), sessions + 1);
    EXPECT_EQ(client.stats().open, 1u);
  }
}

// The session is gone before anything of the batch is answered (as when it died idle just after
// the pool's look at it). A transaction then cannot have committed and its body has seen no
// answer: it runs again, once, on a new session. A single statement may have run, so it fails.
TEST_F(SessionLossPgTest, WorkLostBeforeItsFirstAnswerRunsAgainOnlyInATransactionAndOnce) {
  Client& client = makeProxiedClient(2);
  struct Case {
    const char* what;
    std::string needle;
    int drops;
    bool inTransaction;
    std::vector<std::string> statements;
    bool succeeds;
    int runs;
    int newSessions;
    const char* stored;
  };
  auto insert = [](int n) { return "INSERT INTO marks VALUES (" + std::to_string(n) + ")"; };
  const std::vector<std::string> two = {insert(1), insert(2)};
  const Case cases[] = {
      {"a transaction lost before its first answer", insert(1), 1, true, two, true, 2, 1, "1,2"},
      {"the same, lost again on the new session", insert(1), 2, true, two, false, 2, 1, ""},
      {"a transaction lost after its first answer", insert(2), 1, true, two, false, 1, 0, ""},
      {"a statement outside a transaction", insert(3), 1, false, {insert(3)}, false, 1, 0, ""},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    db().exec("DELETE FROM marks");
    // Two live sessions wait in the pool: a run again takes a new one, not the other.
    run(client.withConnection([&](Connection&) -> awaitable<void> { co_await client.query("SELECT 1"); }));
    ASSERT_EQ(client.stats().idle, 2u);
    const int sessions = proxy_->sessions();
    proxy_->arm(c.needle, PgFaultProxy::Fault::dropUnanswered, c.drops);

    int runs = 0;
    std::exception_ptr error = runStatements(c.statements, c.inTransaction, runs);
    EXPECT_EQ(error == nullptr, c.succeeds) << describeException(error);
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(proxy_->sessions(), sessions + c.newSessions);
    EXPECT_EQ(marks(), c.stored);
    if (error && c.inTransaction) {
      try {
        std::rethrow_exception(error);
      } catch (const TransactionError& e) {
        EXPECT_NE(e.causeAs<ConnectionError>(), nullptr) << e.what();
      } catch (...) {
        ADD_FAILURE() << describeException(error);
      }
    }
    const auto stats = client.stats();
    EXPECT_EQ(stats.open, stats.idle);
    EXPECT_LE(stats.open, 2u);
  }
}

// A pipeline is one batch for the session-loss rules. Lost before any answer, a transaction it
// opens runs again on a new session; lost once anything of the transaction was answered, or with
// the work outside a transaction, it fails, and nothing of it stands. All its answers in, inside
// a transaction, it counts, and the loss fails the COMMIT after it.
TEST_F(SessionLossPgTest, APipelineLostMidWayFollowsTheRulesOfOneBatch) {
  Client& client = makeProxiedClient(2);
  struct Case {
    const char* what;
    std::optional<PgFaultProxy::Fault> fault; // none: the middle statement ends its own session
    bool inTransaction;
    bool answeredBefore; // a statement of the transaction was answered before the pipeline
    bool succeeds;
    int runs;
    const char* stored;
  };
  using Fault = PgFaultProxy::Fault;
  const Case cases[] = {
      {"dropped while opening a transaction", Fault::dropUnanswered, true, false, true, 2, "1,2,3"},
      {"dropped later in a transaction", Fault::dropUnanswered, true, true, false, 1, ""},
      {"dropped outside a transaction", Fault::dropUnanswered, false, false, false, 1, ""},
      {"answered in a transaction, lost before COMMIT", Fault::endAfterAnswer, true, false, false, 1, ""},
      {"answered outside a transaction, lost before its end", Fault::endAfterAnswer, false, false, false, 1, ""},
      {"ended by its middle statement, opening a transaction", std::nullopt, true, false, false, 1, ""},
      {"ended by its middle statement, outside a transaction", std::nullopt, false, false, false, 1, ""},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    db().exec("DELETE FROM marks");
    run(client.withConnection([&](Connection&) -> awaitable<void> { co_await client.query("SELECT 1"); }));
    ASSERT_EQ(client.stats().idle, 2u);
    if (c.fault) proxy_->arm("INSERT INTO marks VALUES (1)", *c.fault);
    // The middle statement: harmless, or one that ends the session once the first is answered
    // (the server sends what it has, then its goodbye, and runs nothing more).
    const std::string middle = c.fault ? "INSERT INTO marks VALUES (2)" : "SELECT pg_terminate_backend(pg_backend_pid())";

    int runs = 0;
    std::exception_ptr error;
    try {
      auto body = [&](Connection& connection) -> awaitable<void> {
        ++runs;
        if (c.answeredBefore) co_await connection.query("SELECT 0");
        Pipeline p;
        p.add("INSERT INTO marks VALUES (1)");
        p.add(middle);
        p.add("INSERT INTO marks VALUES (3)");
        co_await connection.pipeline(std::move(p));
      };
      if (c.inTransaction) {
        run(client.withTransaction(body));
      } else {
        run(client.withConnection(body));
      }
    } catch (...) {
      error = std::current_exception();
    }
    EXPECT_EQ(error == nullptr, c.succeeds) << describeException(error);
    if (c.fault) {
      EXPECT_GE(proxy_->struck(), 1);
    }
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(marks(), c.stored);
    // The lost session was not kept: the pool's next statement works.
    EXPECT_EQ(run(client.query("SELECT 2")).front().get<std::int32_t>(0), 2);
    const auto stats = client.stats();
    EXPECT_EQ(stats.open, stats.idle);
    EXPECT_LE(stats.open, 2u);
  }
}

// libpq closes its socket the moment it reads the end of the stream, while the dead session is
// still held; a session opened meanwhile is given the same descriptor number. Closing the dead
// one must leave the new one's wake-ups alone, or its next statement waits forever.
TEST_F(SessionLossPgTest, ADescriptorNumberADeadSessionFreedServesItsNewOwner) {
  client_.emplace(io_.get_executor(), settingsFor(db()), PoolOptions{.maxConnections = 2});
  Client& client = *client_;
  run(client.withConnection([&](Connection& c) -> awaitable<void> {
    const auto pid = (co_await c.query("SELECT pg_backend_pid()")).front().get<std::int32_t>(0);
    db().exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
    bool failed = false;
    try {
      co_await c.query("SELECT 1"); // reads the end of the stream: libpq closes its socket
    } catch (const std::exception&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
    co_await client.query("SELECT 2"); // a new session, very likely on the freed number
  }));
  // A bound only against hanging the suite; the answer takes milliseconds.
  auto outcome = run([&]() -> awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
    auto which = co_await (client.query("SELECT 3") || timer.async_wait(use_awaitable));
    co_return which.index();
  }());
  EXPECT_EQ(outcome, 0u) << "the statement never saw its answer";
}

} // namespace
} // namespace vorantide::platform::pg
