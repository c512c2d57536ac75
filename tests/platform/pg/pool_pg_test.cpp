// The pool under load, in order, after misuse, cancellation and lost sessions; transactions.

#include "platform/async/io_threads.h"
#include "platform/errors/describe_exception.h"
#include "platform/pg/client.h"
#include "platform/pg/pg_test_support.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace vorantide::platform::pg {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using errors::describeException;
using vorantide::testing::runAsync;
using vorantide::testing::settingsFor;
using vorantide::testing::waitUntilPeerClosed;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

class PgPoolPgTest : public vorantide::testing::PgTest {
protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    db().exec("DROP TABLE IF EXISTS marks; CREATE TABLE marks (n int)");
  }

  Client& makeClient(std::size_t maxConnections) {
    client_.emplace(io_.get_executor(), settingsFor(db()), PoolOptions{.maxConnections = maxConnections});
    return *client_;
  }

  template <class T>
  T run(awaitable<T> op) {
    return runAsync(io_, std::move(op));
  }

  std::int32_t backendPid() { return run(client_->query("SELECT pg_backend_pid()")).front().get<std::int32_t>(0); }
  // The server process of a session and the session's port on this side.
  struct Backend {
    std::int32_t pid;
    std::int32_t clientPort;
  };
  static awaitable<Backend> backendOf(Connection& c) {
    auto row = (co_await c.query("SELECT pg_backend_pid(), inet_client_port()")).front();
    co_return Backend{row.get<std::int32_t>(0), row.get<std::int32_t>(1)};
  }
  // Ends the session's server process and waits until this side has received the end of the
  // stream, so that what follows does not race its arrival.
  void terminate(const Backend& backend) {
    db().exec("SELECT pg_terminate_backend(" + std::to_string(backend.pid) + ")");
    ASSERT_TRUE(waitUntilPeerClosed(backend.clientPort, db().port()));
  }

  // Waits (briefly, polling) until the server shows no session running `sql`.
  bool serverStopsRunning(const std::string& sql) {
    for (int i = 0; i < 250; ++i) {
      if (db().scalar("SELECT count(*) FROM pg_stat_activity WHERE query = '" + sql + "'") == "0") return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static awaitable<void> sleepFor(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(use_awaitable);
  }

  asio::io_context io_;
  std::optional<Client> client_;
};

TEST_F(PgPoolPgTest, AHundredConcurrentQueriesShareFourConnections) {
  Client& client = makeClient(4);
  std::mutex mutex;
  std::set<std::int32_t> pids;
  std::size_t peakOpen = 0;
  std::atomic<int> succeeded{0};
  std::vector<std::string> failures;
  for (int i = 0; i < 100; ++i) {
    asio::co_spawn(
        io_,
        [&, i]() -> awaitable<void> {
          auto rows = co_await client.query("SELECT pg_backend_pid(), $1::int4, pg_sleep(0.002)", i);
          std::lock_guard lock(mutex);
          pids.insert(rows.front().get<std::int32_t>(0));
          EXPECT_EQ(rows.front().get<std::int32_t>(1), i);
          peakOpen = std::max(peakOpen, client.stats().open);
          ++succeeded;
        },
        [&](std::exception_ptr e) {
          if (e) {
            std::lock_guard lock(mutex);
            failures.push_back(describeException(e));
          }
        });
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([this] { io_.run(); });
  for (auto& t : threads) t.join();

  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(succeeded, 100);
  EXPECT_LE(pids.size(), 4u);
  EXPECT_LE(peakOpen, 4u);
  auto stats = client.stats();
  EXPECT_EQ(stats.open, stats.idle);
  EXPECT_EQ(stats.waiting, 0u);
}

// The session lent out first ends on the server while it is held: the first in line gets a new
// one in its place without losing its turn or seeing the lost session.
TEST_F(PgPoolPgTest, WaitersAreServedInArrivalOrder) {
  Client& client = makeClient(1);
  asio::steady_timer gate(io_, asio::steady_timer::time_point::max());
  std::vector<int> order;
  bool held = false;
  Backend heldBackend{};
  auto ignore = [](std::exception_ptr e) {
    if (e) ADD_FAILURE() << describeException(e);
  };
  asio::co_spawn(io_, client.withConnection([&](Connection& c) -> awaitable<void> {
    heldBackend = co_await backendOf(c);
    held = true;
    boost::system::error_code ec;
    auto untilCancelled = asio::redirect_error(use_awaitable, ec);
    co_await gate.async_wait(std::move(untilCancelled));
  }),
                 ignore);
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        io_,
        [&, i]() -> awaitable<void> {
          co_await client.query("SELECT $1::int4", i);
          order.push_back(i);
        },
        ignore);
  }
  run([&]() -> awaitable<void> {
    while (!held || client.stats().waiting < 5) co_await sleepFor(1ms);
    terminate(heldBackend);
    gate.cancel();
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(client.stats().open, 1u);
}

TEST_F(PgPoolPgTest, OnlyAConnectionGivenBackIdleIsReused) {
  Client& client = makeClient(1);
  struct Case {
    const char* what;
    std::function<awaitable<void>(Connection&)> body;
    bool reused;
  };
  const Case cases[] = {
      {"clean", [](Connection& c) -> awaitable<void> { co_await c.query("INSERT INTO marks VALUES (1)"); }, true},
      {"left inside a transaction",
       [](Connection& c) -> awaitable<void> {
         co_await c.query("BEGIN");
         co_await c.query("INSERT INTO marks VALUES (2)");
       },
       false},
      {"failed inside a transaction",
       [](Connection& c) -> awaitable<void> {
         co_await c.query("BEGIN");
         co_await c.query("INSERT INTO marks VALUES (3)");
         co_await c.query("SELECT 1/0");
       },
       false},
      // A server error outside a transaction leaves the session as it was.
      {"statement failed", [](Connection& c) -> awaitable<void> { co_await c.query("SELECT 1/0"); }, true},
      {"discarded by its body",
       [](Connection& c) -> awaitable<void> {
         co_await c.query("INSERT INTO marks VALUES (4)");
         c.discard();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = backendPid();
    try {
      run(client.withConnection(c.body));
    } catch (const ServerError&) {}
    EXPECT_EQ(backendPid() == before, c.reused);
    EXPECT_EQ(client.stats().open, 1u);
  }
  // The abandoned transactions were rolled back by closing their sessions.
  EXPECT_EQ(db().scalar("SELECT string_agg(n::text, ',' ORDER BY n) FROM marks"), "1,4");
}

TEST_F(PgPoolPgTest, TransactionsCommitRollBackAndCarryTheirCause) {
  Client& client = makeClient(2);
  struct Marker : std::runtime_error {
    Marker() : std::runtime_error("marker\n  on two lines") {}
  };

  EXPECT_EQ(run(client.withTransaction([](Connection& c) -> awaitable<int> {
              co_await c.query("INSERT INTO marks VALUES (1)");
              co_return 42;
            })),
            42);

  try {
    run(client.withTransaction([](Connection& c) -> awaitable<void> {
      co_await c.query("INSERT INTO marks VALUES (2)");
      throw Marker();
    }));
    ADD_FAILURE() << "committed";
  } catch (const TransactionError& e) {
    EXPECT_EQ(e.kind(), TransactionError::Kind::bodyFailed);
    EXPECT_NE(e.causeAs<Marker>(), nullptr);
    EXPECT_EQ(e.causeAs<ServerError>(), nullptr);
    EXPECT_FALSE(e.rollbackError());
    EXPECT_STREQ(e.what(), "transaction rolled back: marker on two lines"); // one line, whatever the cause
    EXPECT_THROW(e.rethrowCause(), Marker);
  }

  // The first statement travels with BEGIN; its failure is the body's, and rolls back.
  try {
    run(client.withTransaction([](Connection& c) -> awaitable<void> { co_await c.query("SELECT 1/0"); }));
    ADD_FAILURE() << "committed";
  } catch (const TransactionError& e) {
    EXPECT_EQ(e.kind(), TransactionError::Kind::bodyFailed);
    ASSERT_NE(e.causeAs<ServerError>(), nullptr);
    EXPECT_EQ(e.causeAs<ServerError>()->sqlState(), "22012");
    EXPECT_FALSE(e.rollbackError());
  }

  // A body that runs no statement opens no transaction; its failure still arrives wrapped.
  EXPECT_EQ(run(client.withTransaction([](Connection&) -> awaitable<int> { co_return 7; })), 7);
  try {
    run(client.withTransaction([](Connection&) -> awaitable<void> {
      throw Marker();
      co_return;
    }));
    ADD_FAILURE() << "committed";
  } catch (const TransactionError& e) {
    EXPECT_EQ(e.kind(), TransactionError::Kind::bodyFailed);
    EXPECT_NE(e.causeAs<Marker>(), nullptr);
  }

  // A body that swallows a statement's failure does not get a silent rollback for a commit.
  try {
    run(client.withTransaction([](Connection& c) -> awaitable<void> {
      co_await c.query("INSERT INTO marks VALUES (3)");
      bool failed = false;
      try {
        co_await c.query("SELECT 1/0");
      } catch (const ServerError&) {
        failed = true;
      }
      EXPECT_TRUE(failed);
    }));
    ADD_FAILURE() << "committed";
  } catch (const TransactionError& e) {
    EXPECT_EQ(e.kind(), TransactionError::Kind::commitFailed);
    ASSERT_NE(e.causeAs<ServerError>(), nullptr);
    EXPECT_EQ(e.causeAs<ServerError>()->sqlState(), sqlstate::inFailedTransaction);
  }

  // A deferred constraint fails at COMMIT.
  db().exec("DROP TABLE IF EXISTS deferred; CREATE TABLE deferred (n int UNIQUE DEFERRABLE INITIALLY DEFERRED)");
  try {
    run(client.withTransaction(
        [](Connection& c) -> awaitable<void> { co_await c.query("INSERT INTO deferred VALUES (1), (1)"); }));
    ADD_FAILURE() << "committed";
  } catch (const TransactionError& e) {
    EXPECT_EQ(e.kind(), TransactionError::Kind::commitFailed);
    ASSERT_NE(e.causeAs<ServerError>(), nullptr);
    EXPECT_EQ(e.causeAs<ServerError>()->sqlState(), sqlstate::uniqueViolation);
  }

  EXPECT_EQ(db().scalar("SELECT string_agg(n::text, ',') FROM marks"), "1");
  EXPECT_EQ(db().scalar("SELECT count(*) FROM deferred"), "0");
  auto stats = client.stats();
  EXPECT_EQ(stats.idle, stats.open); // every connection came back out of its transaction
}

TEST_F(PgPoolPgTest, ReadCommittedUnlessTheBodySetsItsOwnLevel) {
  Client& client = makeClient(1);
  db().exec("ALTER DATABASE " + db().name() + " SET default_transaction_isolation = 'serializable'");
  auto level = [&](std::optional<std::string> set) {
    return run(client.withTransaction([set](Connection& c) -> awaitable<std::string> {
      if (set) co_await c.query(*set);
      co_return (co_await c.query("SHOW transaction_isolation")).front().get<std::string>(0);
    }));
  };
  EXPECT_EQ(level(std::nullopt), "read committed");
  EXPECT_EQ(level("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY"), "repeatable read");
  db().exec("ALTER DATABASE " + db().name() + " RESET default_transaction_isolation");
}

TEST_F(PgPoolPgTest, CancellingAQueryOrAWaitLeavesThePoolHealthy) {
  Client& client = makeClient(1);
  const std::string slow = "SELECT pg_sleep(30)";

  auto outcome = run([&]() -> awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    auto which = co_await (client.query(slow) || timer.async_wait(use_awaitable));
    co_return which.index();
  }());
  EXPECT_EQ(outcome, 1u);
  // The cancelled statement's session is gone, and the server was told to stop it.
  EXPECT_TRUE(serverStopsRunning(slow));
  const auto pid = backendPid();
  EXPECT_EQ(client.stats().open, 1u);

  // A caller cancelled while queued leaves the queue; the connection it waited for is kept.
  asio::steady_timer gate(io_, asio::steady_timer::time_point::max());
  asio::co_spawn(io_, client.withConnection([&](Connection&) -> awaitable<void> {
    boost::system::error_code ec;
    auto untilCancelled = asio::redirect_error(use_awaitable, ec);
    co_await gate.async_wait(std::move(untilCancelled));
  }),
                 asio::detached);
  outcome = run([&]() -> awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    auto which = co_await (client.query("SELECT 2") || timer.async_wait(use_awaitable));
    EXPECT_EQ(client.stats().waiting, 0u);
    gate.cancel();
    co_return which.index();
  }());
  EXPECT_EQ(outcome, 1u);
  EXPECT_EQ(backendPid(), pid);
  EXPECT_EQ(client.stats().open, 1u);
}

TEST_F(PgPoolPgTest, ALostSessionIsReplaced) {
  Client& client = makeClient(1);
  // Terminated while idle in the pool, however recently it answered: noticed before it is lent
  // again.
  const Backend idle = run(client.withConnection([](Connection& c) { return backendOf(c); }));
  terminate(idle);
  EXPECT_NE(backendPid(), idle.pid);

  // Terminated in the middle of a statement: the statement fails, the next one gets a new session.
  EXPECT_ANY_THROW(run(client.query("SELECT pg_terminate_backend(pg_backend_pid())")));
  EXPECT_EQ(run(client.query("SELECT 7")).front().get<std::int32_t>(0), 7);
  EXPECT_EQ(client.stats().open, 1u);

  // The same for the first statement of a transaction, which travels in one pipeline with BEGIN.
  // (Lost before it answered, the transaction runs once more on a new session, which the
  // statement ends as well.)
  try {
    run(client.withTransaction(
        [](Connection& c) -> awaitable<void> { co_await c.query("SELECT pg_terminate_backend(pg_backend_pid())"); }));
    ADD_FAILURE() << "committed";
  } catch (const TransactionError& e) {
    EXPECT_EQ(e.kind(), TransactionError::Kind::bodyFailed);
    EXPECT_FALSE(e.rollbackError()); // no ROLLBACK was tried on the lost session
  }
  EXPECT_EQ(run(client.query("SELECT 8")).front().get<std::int32_t>(0), 8);
  EXPECT_EQ(client.stats().open, 1u);
}

TEST_F(PgPoolPgTest, ClosingRefusesFurtherWork) {
  Client& client = makeClient(1);
  backendPid();
  client.close();
  EXPECT_EQ(client.stats().open, 0u);
  try {
    run(client.query("SELECT 1"));
    ADD_FAILURE() << "ran";
  } catch (const ConnectionError& e) {
    EXPECT_EQ(e.kind(), ConnectionError::Kind::poolClosed);
  }
}

// Sessions opened on two threads' contexts in turn, callers on a third: every caller gets its
// answer, back on its own executor.
TEST_F(PgPoolPgTest, SessionsSpreadOverTheExecutorsGiven) {
  async::IoThreads sessionThreads(2);
  std::atomic<int> answered{0};
  std::atomic<int> onTheirOwnThread{0};
  {
    Client client(sessionThreads.executors(), settingsFor(db()), PoolOptions{.maxConnections = 4});
    const std::thread::id caller = std::this_thread::get_id();
    for (int i = 0; i < 16; ++i) {
      asio::co_spawn(
          io_,
          [&, i]() -> awaitable<void> {
            std::int32_t n = (co_await client.query("SELECT $1::int4, pg_sleep(0.01)", i)).front().get<std::int32_t>(0);
            EXPECT_EQ(n, i);
            if (std::this_thread::get_id() == caller) ++onTheirOwnThread;
            ++answered;
          },
          [](std::exception_ptr e) {
            if (e) ADD_FAILURE() << describeException(e);
          });
    }
    io_.run();
    EXPECT_EQ(client.stats().open, 4u);
  }
  sessionThreads.stop();
  EXPECT_EQ(answered, 16);
  EXPECT_EQ(onTheirOwnThread, 16);
}

// Sessions on two threads, callers on a third: a transaction's body runs on its session's thread,
// and the caller resumes on its own with the body's result or its failure (rolled back), the
// session kept. A caller cancelled there gets no result and the session's statement is stopped.
TEST_F(PgPoolPgTest, TransactionsRunOnTheirSessionsThreadAndAnswerOnTheCallers) {
  async::IoThreads sessionThreads(2);
  std::set<std::thread::id> sessionThreadIDs;
  for (std::size_t i = 0; i < sessionThreads.size(); ++i) {
    std::promise<std::thread::id> id;
    asio::post(sessionThreads.context(i), [&id] { id.set_value(std::this_thread::get_id()); });
    sessionThreadIDs.insert(id.get_future().get());
  }
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> bodiesBeside{0};
  std::atomic<int> answeredHere{0};
  std::mutex mutex;
  std::vector<std::string> failures;
  {
    Client client(sessionThreads.executors(), settingsFor(db()), PoolOptions{.maxConnections = 4});
    for (int i = 0; i < 16; ++i) {
      asio::co_spawn(
          io_,
          [&, i]() -> awaitable<void> {
            const bool fails = i % 2 == 0;
            std::optional<std::int32_t> result;
            std::exception_ptr error;
            try {
              result = co_await client.withTransaction([&](Connection& c) -> awaitable<std::int32_t> {
                if (sessionThreadIDs.count(std::this_thread::get_id())) ++bodiesBeside;
                co_await c.query("INSERT INTO marks VALUES ($1)", i);
                auto n = (co_await c.query("SELECT $1::int4 + 1, pg_sleep(0.01)", i)).front().get<std::int32_t>(0);
                if (fails) throw std::runtime_error("refused " + std::to_string(i));
                co_return n;
              });
            } catch (...) {
              error = std::current_exception();
            }
            if (std::this_thread::get_id() == caller) ++answeredHere;
            std::lock_guard lock(mutex);
            if (fails) {
              try {
                if (error) std::rethrow_exception(error);
                failures.push_back(std::to_string(i) + ": committed");
              } catch (const TransactionError& e) {
                const auto* cause = e.causeAs<std::runtime_error>();
                if (!cause || cause->what() != "refused " + std::to_string(i)) {
                  failures.push_back(std::to_string(i) + ": " + describeException(error));
                }
              }
            } else if (!result || *result != i + 1) {
              failures.push_back(std::to_string(i) + ": " + (error ? describeException(error) : "wrong answer"));
            }
          },
          [&](std::exception_ptr e) {
            std::lock_guard lock(mutex);
            if (e) failures.push_back(describeException(e));
          });
    }
    io_.run();
    // A failed body rolls back on its session, which stays in the pool.
    EXPECT_EQ(client.stats().open, 4u);
    EXPECT_EQ(client.stats().idle, 4u);

    // Cancelled while its body waits on the other thread: the caller is answered by its timer.
    const std::string slow = "SELECT pg_sleep(30)";
    auto outcome = run([&]() -> awaitable<std::size_t> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
      auto which =
          co_await (client.withTransaction([&](Connection& c) -> awaitable<void> { co_await c.query(slow); }) ||
                    timer.async_wait(use_awaitable));
      co_return which.index();
    }());
    EXPECT_EQ(outcome, 1u);
    EXPECT_TRUE(serverStopsRunning(slow));
    EXPECT_EQ(run(client.query("SELECT count(*)::int4 FROM marks")).front().get<std::int32_t>(0), 8);
  }
  sessionThreads.stop();
  for (const auto& failure : failures) ADD_FAILURE() << failure;
  EXPECT_EQ(bodiesBeside, 16);
  EXPECT_EQ(answeredHere, 16);
  EXPECT_EQ(db().scalar("SELECT count(*) FROM marks WHERE n % 2 = 0"), "0");
}

} // namespace
} // namespace vorantide::platform::pg
