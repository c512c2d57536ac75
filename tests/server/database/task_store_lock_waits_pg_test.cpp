// Creations facing a task-number lock held elsewhere: they queue in the process, not in pooled
// sessions, so reads go on; and a request's database deadline stops whatever it waits for.

#include "platform/http/context.h"
#include "platform/http/http_error.h"
#include "platform/http/request.h"
#include "platform/http/router.h"
#include "server/database/database_deadline.h"
#include "server/database/postgres_schema.h"
#include "server/database/postgres_task_store.h"
#include "server/routes/with_database_deadline.h"
#include "support/held_lock.h"
#include "support/pg_client_fixture.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vorantide::server {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using namespace std::chrono_literals;
using vorantide::testing::HeldLock;

// As an operator's maintenance would hold it: the first creation takes the task-number lock and
// waits for the table, the next waits for the task-number lock.
constexpr const char* kTableLock = "LOCK TABLE tasks";
constexpr std::size_t kSessions = 4;

class TaskStoreLockWaitsPgTest : public vorantide::testing::PgClientTest {
protected:
  // Few sessions and a short pool wait: a read that finds them all taken fails fast.
  TaskStoreLockWaitsPgTest()
      : PgClientTest(
            {.pool = {.maxConnections = kSessions, .acquireTimeout = 1'500ms}, .migrate = PostgresSchema::migrate}) {}

  void SetUp() override {
    PgClientTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE tasks, events, task_links, confirmations RESTART IDENTITY CASCADE");
    store_ = std::make_unique<PostgresTaskStore>(client());
  }
  void TearDown() override {
    store_.reset();
    PgClientTest::TearDown();
  }

  static PostgresTaskStore::NewTask newTask(std::string title) {
    return PostgresTaskStore::NewTask{
        title,     "b",   "b",          "test",       core::TaskType::task, core::Priority::p2,
        "default", false, std::nullopt, std::nullopt, std::nullopt};
  }

  // Sessions of this database waiting for a lock (the held one's own session is not waiting).
  int lockWaiters() const {
    return count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = "
                 "'Lock'");
  }
  // Polls the server until `n` sessions wait for a lock (at least `n`, when `atLeast`); false when
  // that takes implausibly long.
  bool waitForLockWaiters(int n, bool atLeast = false) const {
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < giveUp) {
      const int waiting = lockWaiters();
      if (waiting == n || (atLeast && waiting > n)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Polls the server until exactly `n` sessions of this database are inside a transaction; false
  // when that takes implausibly long.
  bool waitForSessionsInTransaction(int n) const {
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < giveUp) {
      if (count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
                "pg_backend_pid() AND (state LIKE 'idle in transaction%' OR wait_event_type = 'Lock')") == n) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  PostgresTaskStore& store() { return *store_; }

private:
  std::unique_ptr<PostgresTaskStore> store_;
};

TEST_F(TaskStoreLockWaitsPgTest, CreationsQueueInTheProcessAndReadsKeepTheOtherSessions) {
  HeldLock lock(db(), kTableLock);
  constexpr int kCreations = 10;
  std::vector<std::future<RemoteTask>> creations;
  for (int i = 0; i < kCreations; ++i)
    creations.push_back(start(store().createTask(newTask("t" + std::to_string(i)), {})));
  ASSERT_TRUE(waitForLockWaiters(2, true));

  // Every read of another table finds a session while the creations wait; more reads than the
  // pool has sessions.
  for (std::size_t i = 0; i < 2 * kSessions; ++i) EXPECT_NO_THROW(run(store().listEvents(0))) << i;
  EXPECT_EQ(lockWaiters(), 2);
  EXPECT_LE(client().stats().open, kSessions);

  lock.release();
  std::set<std::string> ids;
  for (auto& creation : creations) ids.insert(creation.get().id);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCreations));
  EXPECT_EQ(count("SELECT count(*) FROM tasks"), kCreations);
  EXPECT_EQ(count("SELECT count(*) FROM events"), kCreations);
}

// The deadline as the server applies it, around handlers over the real store: at the deadline
// the statement waiting for the lock is stopped on the server, its session is not lent again,
// queued creations leave the queue, and nothing is stored; a handler that fails does not wait for
// the deadline; a route without it runs past it, on any path the router sends it.
TEST_F(TaskStoreLockWaitsPgTest, TheRequestDeadlineStopsWaitsForTheLockAndTheQueue) {
  constexpr auto kDeadline = 400ms;
  http::Router router;
  http::Handler create = [this](http::Request&, http::Context&) -> asio::awaitable<http::Response> {
    PostgresTaskStore::NewTask values = newTask("t");
    std::optional<std::string> deviceID;
    RemoteTask task = co_await store().createTask(std::move(values), std::move(deviceID));
    co_return http::Response::json(task.id, 201);
  };
  router.post("create", withDatabaseDeadline(kDeadline, std::move(create)));
  http::Handler refused = [](http::Request&, http::Context&) -> asio::awaitable<http::Response> {
    throw http::HttpError(404, "no");
    co_return http::Response::empty(200);
  };
  router.get("refused", withDatabaseDeadline(kDeadline, std::move(refused)));
  http::Handler free = [kDeadline](http::Request&, http::Context&) -> asio::awaitable<http::Response> {
    asio::steady_timer past(co_await asio::this_coro::executor, 2 * kDeadline);
    co_await past.async_wait(asio::use_awaitable);
    co_return http::Response::empty(204);
  };
  router.get("free", std::move(free));
  auto handle = [&](std::string method, std::string target) -> asio::awaitable<http::Response> {
    http::Request request(std::move(method), std::move(target));
    http::Context context("0", platform::log::Logger("test"));
    co_return co_await router.handle(request, context);
  };

  HeldLock lock(db(), kTableLock);
  // Two creations reach the lock, three more queue behind them; all fail at the deadline.
  std::vector<std::future<http::Response>> creations;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) creations.push_back(start(handle("POST", "/create")));
  for (auto& creation : creations) {
    try {
      creation.get();
      ADD_FAILURE() << "a creation succeeded under the held lock";
    } catch (const DatabaseDeadlineError& e) {
      EXPECT_EQ(e.allowance(), kDeadline) << e.what();
    }
  }
  // The bound is the behaviour: the deadline, plus a generous margin for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kDeadline + 10s);
  // The server was told to stop the waits; the sessions that waited were closed, not kept: soon
  // no session is left inside a transaction but the lock holder's. (A session whose opening ended
  // after the deadline may sit idle in the pool, outside any transaction, and that is sound.)
  EXPECT_TRUE(waitForLockWaiters(0));
  EXPECT_TRUE(waitForSessionsInTransaction(1));

  EXPECT_THROW(run(handle("GET", "/refused")), http::HttpError);
  EXPECT_EQ(run(handle("GET", "/free?x=1")).status, 204);
  EXPECT_EQ(run(handle("GET", "//free/")).status, 204);

  // The turns came back: once the lock is free, creations succeed, numbered from the first.
  lock.release();
  EXPECT_EQ(run(handle("POST", "/create")).status, 201);
  EXPECT_EQ(scalar("SELECT string_agg(id, ',') FROM tasks"), "VT-0001");
  EXPECT_EQ(count("SELECT count(*) FROM events"), 1);
}

} // namespace
} // namespace vorantide::server
