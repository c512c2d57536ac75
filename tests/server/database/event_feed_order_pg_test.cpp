// Concurrent writers against the task store, and a device following the event feed meanwhile.

#include "server/committed_events.h"
#include "server/database/task_store_fixture.h"

#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>

namespace vorantide::server {
namespace {

using boost::asio::awaitable;
using core::TaskState;

class EventFeedOrderPgTest : public testing::TaskStoreFixture {
protected:
  // Follows the feed from `cursor` until a page says there is no more; records every id seen.
  awaitable<std::int64_t> drain(std::int64_t cursor, std::vector<std::int64_t>& seen) {
    for (;;) {
      auto page = co_await store().listEventPage(cursor, 7);
      for (const auto& e : page.events) seen.push_back(e.id);
      cursor = page.nextCursor;
      if (!page.hasMore) co_return cursor;
    }
  }

  std::vector<std::int64_t> committedAfter(std::int64_t watermark) {
    return vorantide::testing::committedEventIdsAfter(db(), watermark);
  }

  static constexpr int kWriters = 12;
  static constexpr int kRounds = 15;
  std::atomic<int> writing_{kWriters};

  // Creations and three kinds of change, spread over the four seeded tasks.
  awaitable<void> writeRounds(int w) {
    for (int r = 0; r < kRounds; ++r) {
      std::string id = "VT-000" + std::to_string(1 + (w + r) % 4);
      PostgresTaskStore::NewTask task = newTask("w" + std::to_string(w));
      PostgresTaskStore::TaskUpdate update{.body = "b", .priority = core::Priority::p1};
      std::optional<std::string> device;
      switch ((w + r) % 4) {
      case 0: co_await store().createTask(task, device); break;
      case 1: co_await store().setState(id, TaskState::running, device); break;
      case 2: co_await store().updateTask(id, update, device); break;
      case 3: co_await store().startTask(id, device); break;
      }
    }
    --writing_;
  }

  awaitable<void> follow(std::int64_t cursor, std::vector<std::int64_t>& seen) {
    while (writing_ > 0) cursor = co_await drain(cursor, seen);
    co_await drain(cursor, seen);
  }

  // Waits (briefly) until `count` backends of this database wait for a lock.
  bool waitForLockWaiters(int count) {
    for (int i = 0; i < 500; ++i) {
      if (std::stoi(scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                           "wait_event_type = 'Lock'")) >= count) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(EventFeedOrderPgTest, ConcurrentCreationsGetConsecutiveNumbers) {
  std::vector<std::future<RemoteTask>> creations;
  for (int i = 0; i < 20; ++i)
    creations.push_back(start(store().createTask(newTask("t" + std::to_string(i)), std::nullopt)));
  std::set<std::string> ids;
  for (auto& f : creations) ids.insert(f.get().id);
  ASSERT_EQ(ids.size(), 20u);
  EXPECT_EQ(*ids.begin(), "VT-0001");
  EXPECT_EQ(*ids.rbegin(), "VT-0020");
  EXPECT_EQ(scalar("SELECT count(*) FROM events WHERE event_type = 'task_created'"), "20");
}

// The fault in slow motion. A writer appends event n and then waits (on a row lock held here)
// before it commits; a second writer appends n+1 and commits; a follower pages meanwhile. Unless
// the second writer waits for the first, the follower sees n+1 first and steps over n for good.
TEST_F(EventFeedOrderPgTest, AnEventCommittedLateIsNotSteppedOver) {
  create("held");
  create("free");
  std::vector<std::int64_t> seen;
  std::int64_t cursor = run(store().bootstrapSnapshot("s", testing::kDeviceID)).highWatermarkEventID;

  struct PGDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  std::unique_ptr<PGconn, PGDeleter> blocker(PQconnectdb(db().url().c_str()));
  ASSERT_EQ(PQstatus(blocker.get()), CONNECTION_OK);
  PQclear(PQexec(blocker.get(), "BEGIN"));
  PQclear(PQexec(blocker.get(), "SELECT 1 FROM tasks WHERE id = 'VT-0001' FOR UPDATE"));

  auto held = start(store().setState("VT-0001", TaskState::paused, std::nullopt));
  ASSERT_TRUE(waitForLockWaiters(1)); // its event is in, its UPDATE waits for the row
  auto free = start(store().setState("VT-0002", TaskState::paused, std::nullopt));
  // It either finishes or waits for the event-append lock.
  for (int i = 0; i < 300 && free.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready;) {
    if (std::stoi(scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                         "wait_event_type = 'Lock'")) >= 2) {
      break;
    }
    ++i;
  }
  cursor = run(drain(cursor, seen));

  PQclear(PQexec(blocker.get(), "COMMIT"));
  held.get();
  free.get();
  run(drain(cursor, seen));
  EXPECT_EQ(seen, committedAfter(2));
}

// Writers creating and changing tasks at once while a follower pages from a snapshot's high
// watermark: in the end it has seen every committed event exactly once.
TEST_F(EventFeedOrderPgTest, NoEventIsEverSkipped) {
  for (int i = 0; i < 4; ++i) create("seed " + std::to_string(i));
  const std::int64_t watermark = run(store().bootstrapSnapshot("s", testing::kDeviceID)).highWatermarkEventID;

  std::vector<std::int64_t> seen;
  std::vector<std::future<void>> tasks;
  for (int w = 0; w < kWriters; ++w) tasks.push_back(start(writeRounds(w)));
  auto following = start(follow(watermark, seen));
  for (auto& t : tasks) t.get();
  following.get();

  auto committed = committedAfter(watermark);
  // Per four rounds: a creation, a state change, a two-field update and a start (two events).
  EXPECT_EQ(committed.size(), static_cast<std::size_t>(kWriters * kRounds / 4 * 6));
  std::map<std::int64_t, int> counts;
  for (auto id : seen) ++counts[id];
  std::vector<std::int64_t> missed;
  for (auto id : committed) {
    if (counts[id] == 0) missed.push_back(id);
  }
  EXPECT_TRUE(missed.empty()) << missed.size() << " committed events never reached the follower, first "
                              << (missed.empty() ? 0 : missed.front());
  EXPECT_EQ(seen, committed); // each once, in id order
}

} // namespace
} // namespace vorantide::server
