// Sessions that end at the worst moments, made exact by a proxy that holds a statement's Sync
// while the server process is ended, drops a batch unanswered, or lets a batch run and cuts the
// session before its answer: what counts as done, what runs again, how a COMMIT in doubt is
// settled, what an orphaned server process holds, and a dead session's socket number taken over
// by a new one.

#include "platform/errors/describe_exception.h"
#include "platform/pg/client.h"
#include "platform/pg/pg_test_support.h"
#include "support/log_lines.h"
#include "support/pg_fault_proxy.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorantide::platform::pg {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using errors::describeException;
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
    // A test that captures log lines may have ended early, its sink pointing at what it held.
    log::resetSink();
    client_.reset();
    proxy_.reset();
  }

  // A client whose sessions all go through the fault proxy.
  Client& makeProxiedClient(std::size_t maxConnections, PoolOptions options = {}) {
    const vorantide::testing::TestDatabase& database = db(); // not looked up from the proxy's threads
    proxy_ = std::make_unique<PgFaultProxy>(database.host(), database.port(), [&database](int pid) {
      database.exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
    });
    ConnectionSettings settings = settingsFor(db());
    settings.host = "127.0.0.1";
    settings.port = proxy_->port();
    options.maxConnections = maxConnections;
    client_.emplace(io_.get_executor(), settings, options, log::Logger("PoolLog"));
    return *client_;
  }

  template <class T>
  T run(awaitable<T> op) {
    return runAsync(io_, std::move(op));
  }

  enum class Mode { transaction, lone, loneRead };
  // Runs the statements in one transaction, or each on its own; the error, if any.
  std::exception_ptr runStatements(const std::vector<std::string>& statements, Mode mode, int& runs) {
    try {
      if (mode == Mode::transaction) {
        run(client_->withTransaction([&](Connection& c) -> awaitable<void> {
          ++runs;
          for (const auto& sql : statements) co_await c.query(sql);
        }));
      } else {
        ++runs;
        for (const auto& sql : statements) {
          if (mode == Mode::loneRead) {
            run(client_->queryReadOnly(sql));
          } else {
            run(client_->query(sql));
          }
        }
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
// statement outside a transaction commits only at the Sync that never ran, and may not run
// again; a transaction whose COMMIT was never sent runs again, once, on a new session.
TEST_F(SessionLossPgTest, ASessionEndingAfterAnAnswerRunsAgainOnlyATransactionWhoseCommitWasNotSent) {
  Client& client = makeProxiedClient(1);
  struct Case {
    const char* what;
    std::string needle;
    Mode mode;
    std::vector<std::string> statements;
    bool succeeds;
    int runs;
    const char* stored;
  };
  auto insert = [](int n) { return "INSERT INTO marks VALUES (" + std::to_string(n) + ")"; };
  const Case cases[] = {
      {"COMMIT completes", "COMMIT", Mode::transaction, {insert(1)}, true, 1, "1"},
      {"a later statement of a transaction answers",
       insert(3),
       Mode::transaction,
       {insert(2), insert(3)},
       true,
       2,
       "2,3"},
      {"the first statement of a transaction, sent with BEGIN, answers",
       insert(4),
       Mode::transaction,
       {insert(4)},
       true,
       2,
       "4"},
      {"a statement outside a transaction answers", insert(5), Mode::lone, {insert(5)}, false, 1, ""},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    db().exec("DELETE FROM marks");
    run(client.query("SELECT 1")); // a live session waits in the pool
    const int sessions = proxy_->sessions();
    const int struck = proxy_->struck();
    proxy_->arm(c.needle, PgFaultProxy::Fault::endAfterAnswer);

    int runs = 0;
    std::exception_ptr error = runStatements(c.statements, c.mode, runs);
    EXPECT_EQ(proxy_->struck(), struck + 1);
    EXPECT_EQ(error == nullptr, c.succeeds) << describeException(error);
    EXPECT_EQ(marks(), c.stored);
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(proxy_->sessions(), sessions + c.runs - 1);
    // The ended session was not kept: the next statement gets a live one.
    EXPECT_EQ(run(client.query("SELECT 2")).front().get<std::int32_t>(0), 2);
    EXPECT_EQ(proxy_->sessions(), sessions + 1);
    EXPECT_EQ(client.stats().open, 1u);
  }
}

// The session is gone before anything of the batch is answered (as when it died idle just after
// the pool's look at it). A transaction whose COMMIT was not sent cannot have committed: it runs
// again, once, on a new session, whatever its body had seen. So does a statement on its own that
// reads only; one that writes may have run, so it fails.
TEST_F(SessionLossPgTest, WorkLostUnansweredRunsAgainOnceUnlessItMayHaveTakenEffect) {
  Client& client = makeProxiedClient(2);
  struct Case {
    const char* what;
    std::string needle;
    int drops;
    Mode mode;
    std::vector<std::string> statements;
    bool succeeds;
    int runs;
    int newSessions;
    const char* stored;
  };
  auto insert = [](int n) { return "INSERT INTO marks VALUES (" + std::to_string(n) + ")"; };
  const std::vector<std::string> two = {insert(1), insert(2)};
  const std::string read = "SELECT count(*) FROM marks";
  const Case cases[] = {
      {"a transaction lost before its first answer", insert(1), 1, Mode::transaction, two, true, 2, 1, "1,2"},
      {"the same, lost again on the new session", insert(1), 2, Mode::transaction, two, false, 2, 1, ""},
      {"a transaction lost after its first answer", insert(2), 1, Mode::transaction, two, true, 2, 1, "1,2"},
      {"a write outside a transaction", insert(3), 1, Mode::lone, {insert(3)}, false, 1, 0, ""},
      {"a read outside a transaction", read, 1, Mode::loneRead, {read}, true, 1, 1, ""},
      {"a read lost twice", read, 2, Mode::loneRead, {read}, false, 1, 1, ""},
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
    std::exception_ptr error = runStatements(c.statements, c.mode, runs);
    EXPECT_EQ(error == nullptr, c.succeeds) << describeException(error);
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(proxy_->sessions(), sessions + c.newSessions);
    EXPECT_EQ(marks(), c.stored);
    if (error && c.mode == Mode::transaction) {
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

// A pipeline is one batch for the session-loss rules. Lost before its transaction's COMMIT was
// sent, however much of it was answered, the transaction runs again on a new session, once; with
// the work outside a transaction it fails, and nothing of it stands.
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
      {"dropped later in a transaction", Fault::dropUnanswered, true, true, true, 2, "1,2,3"},
      {"dropped outside a transaction", Fault::dropUnanswered, false, false, false, 1, ""},
      {"answered in a transaction, lost before COMMIT", Fault::endAfterAnswer, true, false, true, 2, "1,2,3"},
      {"answered outside a transaction, lost before its end", Fault::endAfterAnswer, false, false, false, 1, ""},
      {"ended by its middle statement, opening a transaction, on both runs", std::nullopt, true, false, false, 2, ""},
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
    const std::string middle =
        c.fault ? "INSERT INTO marks VALUES (2)" : "SELECT pg_terminate_backend(pg_backend_pid())";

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

// COMMIT was sent and its session lost before the answer: the transaction is in doubt until a
// new session asks the database about it. Committed, it succeeds with what its body returned and
// runs no more; not committed (the COMMIT never reached the server), it runs again, once.
TEST_F(SessionLossPgTest, ACommitInDoubtIsSettledByAskingTheDatabase) {
  std::mutex mutex;
  std::vector<std::string> lines;
  log::setSink([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  Client& client = makeProxiedClient(1);
  struct Case {
    const char* what;
    PgFaultProxy::Fault fault;
    int times;
    bool succeeds;
    int runs;
    const char* stored;
    const char* logged; // the warning that tells how it was settled
  };
  using Fault = PgFaultProxy::Fault;
  const Case cases[] = {
      {"the server committed, its answer was cut", Fault::cutAfterForward, 1, true, 1, "7",
       "the transaction committed"},
      {"COMMIT never reached the server", Fault::dropUnanswered, 1, true, 2, "7", "the transaction did not commit"},
      {"the same on both runs", Fault::dropUnanswered, 2, false, 2, "", "the transaction did not commit"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    db().exec("DELETE FROM marks");
    {
      std::lock_guard lock(mutex);
      lines.clear();
    }
    run(client.query("SELECT 1"));
    proxy_->arm("COMMIT", c.fault, c.times);

    int runs = 0;
    std::optional<std::int32_t> returned;
    std::exception_ptr error;
    try {
      returned = run(client.withTransaction([&](Connection& connection) -> awaitable<std::int32_t> {
        ++runs;
        auto rows = co_await connection.query("INSERT INTO marks VALUES (7) RETURNING n");
        co_return rows.front().get<std::int32_t>(0);
      }));
    } catch (...) {
      error = std::current_exception();
    }
    EXPECT_EQ(error == nullptr, c.succeeds) << describeException(error);
    if (c.succeeds) {
      EXPECT_EQ(returned, 7);
    }
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(marks(), c.stored);
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const TransactionError& e) {
        EXPECT_EQ(e.kind(), TransactionError::Kind::commitFailed) << e.what();
      } catch (...) {
        ADD_FAILURE() << describeException(error);
      }
    }
    int logged = 0;
    {
      std::lock_guard lock(mutex);
      for (const auto& line : lines) logged += line.find(c.logged) != std::string::npos;
    }
    EXPECT_EQ(logged, 1);
    EXPECT_EQ(run(client.query("SELECT 2")).front().get<std::int32_t>(0), 2);
    EXPECT_EQ(client.stats().open, 1u);
  }
  log::resetSink();
}

// COMMIT in doubt while the database cannot be reached: after the pool's outcomeWait the
// transaction fails as of unknown outcome, and the error and one error line name its id, which
// the database, once back, tells as committed. Cancelled while it asks (a request's deadline,
// say), it asks on for the grace, then the id is logged all the same and the cancellation goes
// on as itself.
TEST_F(SessionLossPgTest, ACommitInDoubtThatCannotBeSettledFailsAsUnknownWithItsIdLogged) {
  std::mutex mutex;
  std::vector<std::string> lines;
  log::setSink([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  auto linesWith = [&](const std::string& a, const std::string& b) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const auto& line : lines) n += line.find(a) != std::string::npos && line.find(b) != std::string::npos;
    return n;
  };
  Client& client = makeProxiedClient(1, PoolOptions{.outcomeWait = 500ms});
  auto insert = [&](int n) {
    return client.withTransaction([n](Connection& connection) -> awaitable<void> {
      co_await connection.query("INSERT INTO marks VALUES ($1)", n);
    });
  };

  run(client.query("SELECT 1"));
  proxy_->refuseNewSessions(true);
  proxy_->arm("COMMIT", PgFaultProxy::Fault::cutAfterForward);
  const auto started = std::chrono::steady_clock::now();
  std::optional<TransactionError> failed;
  try {
    run(insert(1));
  } catch (const TransactionError& e) {
    failed = e;
  }
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind(), TransactionError::Kind::outcomeUnknown) << failed->what();
  ASSERT_TRUE(failed->transactionId());
  const std::string id = std::to_string(*failed->transactionId());
  EXPECT_NE(std::string(failed->what()).find("outcome unknown"), std::string::npos) << failed->what();
  EXPECT_NE(std::string(failed->what()).find(id), std::string::npos) << failed->what();
  EXPECT_LT(took, 500ms + 10s); // the bound, with a generous margin for a loaded machine
  EXPECT_EQ(linesWith("The outcome of a transaction is unknown", "db.txid=" + id), 1);
  EXPECT_EQ(db().scalar("SELECT txid_status(" + id + ")"), "committed");
  EXPECT_EQ(marks(), "1");

  // Cancelled while asking: the longer wait of a new client is cut short by a timer.
  proxy_.reset();
  client_.reset();
  Client& patient = makeProxiedClient(1, PoolOptions{.outcomeWait = 600s, .commitGrace = 1s});
  run(patient.query("SELECT 1"));
  proxy_->refuseNewSessions(true);
  proxy_->arm("COMMIT", PgFaultProxy::Fault::cutAfterForward);
  bool cancelled = false;
  run([&]() -> awaitable<void> {
    asio::steady_timer deadline(co_await asio::this_coro::executor, 1s);
    try {
      auto transaction = patient.withTransaction(
          [](Connection& connection) -> awaitable<void> { co_await connection.query("INSERT INTO marks VALUES (2)"); });
      co_await (std::move(transaction) || deadline.async_wait(use_awaitable));
    } catch (...) {
      cancelled = true;
    }
  }());
  EXPECT_FALSE(cancelled); // the timer won; the transaction's end was the cancellation
  EXPECT_EQ(linesWith("The outcome of a transaction is unknown", "db.txid="), 2);
  log::resetSink();
  EXPECT_EQ(marks(), "1,2");
}

// The client's side of a session is cut while the server's stays open (a network drop): the
// server process lives on, idle in its transaction and holding the task-number lock. The server
// ends it after the idle limit, freeing the lock, and the transaction, whose COMMIT was never
// sent, runs again and gets the lock.
TEST_F(SessionLossPgTest, AnOrphanedSessionFreesItsLocksWithinTheIdleLimit) {
  Client& client = makeProxiedClient(2, PoolOptions{.statementTimeout = 60s, .idleInTransactionTimeout = 1s});
  run(client.query("SELECT 1"));
  const std::string lock = "SELECT pg_advisory_xact_lock(48434)";
  proxy_->arm(lock, PgFaultProxy::Fault::cutClientSide);
  int runs = 0;
  const auto started = std::chrono::steady_clock::now();
  run(client.withTransaction([&](Connection& connection) -> awaitable<void> {
    ++runs;
    co_await connection.query(lock);
    co_await connection.query("INSERT INTO marks VALUES (1)");
  }));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(proxy_->struck(), 1);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(marks(), "1");
  // Waited for the orphan's end, well before the statement time-out would have ended the wait.
  EXPECT_LT(took, 1s + 20s);
  EXPECT_EQ(db().scalar("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = 48434 "
                        "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())"),
            "0");
}

// The caller gives up (a request's deadline) while COMMIT is out: only COMMIT's answer says
// whether the change was made, so it is waited for within the grace, and the caller learns the
// truth; past the grace the outcome is unknown, and the id is logged.
TEST_F(SessionLossPgTest, ACommitUnderWayOutlivesItsCallersCancellationForTheGrace) {
  std::mutex mutex;
  std::vector<std::string> lines;
  log::setSink([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  struct Case {
    const char* what;
    std::chrono::milliseconds grace;
    bool succeeds;
    const char* stored;
  };
  const Case cases[] = {
      {"COMMIT's answer comes within the grace", 60s, true, "1"},
      {"the grace ends first", 100ms, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    db().exec("DELETE FROM marks");
    proxy_.reset();
    client_.reset();
    Client& client = makeProxiedClient(1, PoolOptions{.commitGrace = c.grace});
    run(client.query("SELECT 1"));
    proxy_->arm("COMMIT", PgFaultProxy::Fault::holdUntilReleased);
    std::exception_ptr failure;
    run([&]() -> awaitable<void> {
      const auto executor = co_await asio::this_coro::executor;
      bool ended = false;
      asio::cancellation_signal callerGivesUp;
      asio::co_spawn(executor, client.withTransaction([](Connection& connection) -> awaitable<void> {
        co_await connection.query("INSERT INTO marks VALUES (1)");
      }),
                     asio::bind_cancellation_slot(callerGivesUp.slot(), [&](std::exception_ptr e) {
                       failure = e;
                       ended = true;
                     }));
      asio::steady_timer tick(executor);
      while (proxy_->struck() == 0) {
        tick.expires_after(5ms);
        co_await tick.async_wait(use_awaitable);
      }
      callerGivesUp.emit(asio::cancellation_type::terminal);
      if (c.succeeds) proxy_->release();
      while (!ended) {
        tick.expires_after(5ms);
        co_await tick.async_wait(use_awaitable);
      }
    }());
    EXPECT_EQ(failure == nullptr, c.succeeds) << describeException(failure);
    if (!c.succeeds) {
      try {
        std::rethrow_exception(failure);
      } catch (const TransactionError& e) {
        EXPECT_EQ(e.kind(), TransactionError::Kind::outcomeUnknown) << e.what();
        ASSERT_TRUE(e.transactionId());
        std::lock_guard lock(mutex);
        int logged = 0;
        for (const auto& line : lines) {
          logged += line.find("The outcome of a transaction is unknown") != std::string::npos &&
                    line.find("db.txid=" + std::to_string(*e.transactionId())) != std::string::npos;
        }
        EXPECT_EQ(logged, 1);
      } catch (...) {
        ADD_FAILURE() << describeException(failure);
      }
      // The COMMIT held back never arrives: nothing is stored.
      proxy_.reset();
    }
    EXPECT_EQ(marks(), c.stored);
  }
  log::resetSink();
}

// A session cut in the middle of a pipeline leaves a server process that never said it was
// ready, so PostgreSQL's idle limit never ends it: it sits inside its transaction holding the
// lock for as long as the path to it stays open. The client ends it itself before the run again.
TEST_F(SessionLossPgTest, AServerProcessLeftInsideATransactionIsEndedBeforeTheRunAgain) {
  Client& client = makeProxiedClient(2, PoolOptions{.statementTimeout = 10s, .idleInTransactionTimeout = 1s});
  const std::string lock = "SELECT pg_advisory_xact_lock(48434)";
  proxy_->arm(lock, PgFaultProxy::Fault::cutBeforeSync);
  int runs = 0;
  // Without the end of the orphan, the second run waits on its lock until the statement time-out.
  run(client.withTransaction([&](Connection& connection) -> awaitable<void> {
    ++runs;
    co_await connection.query(lock);
    co_await connection.query("INSERT INTO marks VALUES (1)");
  }));
  EXPECT_EQ(proxy_->struck(), 1);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(marks(), "1");
  EXPECT_EQ(db().scalar("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = 48434 "
                        "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())"),
            "0");
}

// PostgreSQL ends the session while COMMIT is out and its caller has given up (a request's
// deadline): COMMIT's loss is settled all the same within the grace, and how it went reaches the
// log with the transaction's id.
TEST_F(SessionLossPgTest, ASessionEndedAfterCommitWasSentIsSettledThoughItsCallerGaveUp) {
  vorantide::testing::LogLines lines;
  Client& client = makeProxiedClient(1, PoolOptions{.commitGrace = 60s});
  run(client.query("SELECT 1"));
  proxy_->arm("COMMIT", PgFaultProxy::Fault::holdUntilReleased);
  std::int32_t pid = 0;
  std::exception_ptr failure;
  run([&]() -> awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    bool ended = false;
    asio::cancellation_signal callerGivesUp;
    asio::co_spawn(executor, client.withTransaction([&pid](Connection& connection) -> awaitable<void> {
      pid = (co_await connection.query("SELECT pg_backend_pid()")).front().get<std::int32_t>(0);
      co_await connection.query("INSERT INTO marks VALUES (1)");
    }),
                   asio::bind_cancellation_slot(callerGivesUp.slot(), [&](std::exception_ptr e) {
                     failure = e;
                     ended = true;
                   }));
    asio::steady_timer tick(executor);
    while (proxy_->struck() == 0) {
      tick.expires_after(5ms);
      co_await tick.async_wait(use_awaitable);
    }
    callerGivesUp.emit(asio::cancellation_type::terminal);
    db().exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
    while (!ended) {
      tick.expires_after(5ms);
      co_await tick.async_wait(use_awaitable);
    }
  }());
  EXPECT_TRUE(failure); // the caller gave up, and nothing runs again for it
  const auto settled = lines.containing("The database session was lost after COMMIT was sent; the transaction did "
                                        "not commit");
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_NE(settled.front().find("db.txid="), std::string::npos) << settled.front();
  EXPECT_EQ(marks(), "");
}

// Only a server process still inside the lost transaction is ended: one that committed it and
// sits idle, its path still open, is left alone, however well its number and start match; one
// that still runs it (known by its transaction id, the batch that opened it having been
// answered) is ended, and the transaction runs again.
TEST_F(SessionLossPgTest, OnlyAProcessStillInsideTheLostTransactionIsEnded) {
  struct Case {
    const char* what;
    std::string needle;
    PgFaultProxy::Fault fault;
    int runs;
    bool processEnded;
  };
  const std::string lock = "SELECT pg_advisory_xact_lock(48434)";
  const Case cases[] = {
      {"COMMIT ran, and the process sits idle", "COMMIT", PgFaultProxy::Fault::cutClientSide, 1, false},
      {"a later statement ran, and the process waits inside the transaction", lock, PgFaultProxy::Fault::cutBeforeSync,
       2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    db().exec("DELETE FROM marks");
    vorantide::testing::LogLines lines;
    proxy_.reset();
    client_.reset();
    Client& client = makeProxiedClient(2, PoolOptions{.statementTimeout = 10s});
    run(client.query("SELECT 1"));
    proxy_->arm(c.needle, c.fault);
    int runs = 0;
    std::int32_t firstPid = 0;
    run(client.withTransaction([&](Connection& connection) -> awaitable<void> {
      const auto pid = (co_await connection.query("SELECT pg_backend_pid()")).front().get<std::int32_t>(0);
      if (++runs == 1) firstPid = pid;
      co_await connection.query(lock);
      co_await connection.query("INSERT INTO marks VALUES (1)");
    }));
    EXPECT_EQ(proxy_->struck(), 1);
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(marks(), "1");
    EXPECT_EQ(lines.containing("Ended the server process of a lost database session").size(), c.processEnded ? 1u : 0u);
    // An ended process is gone once it has rolled back, which the run again waited for (its lock).
    const std::string alive = "SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(firstPid);
    for (int i = 0; c.processEnded && i < 1000 && db().scalar(alive) != "0"; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(db().scalar(alive), c.processEnded ? "0" : "1");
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
