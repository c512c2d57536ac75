#include "platform/json/decoding_error.h"
#include "server/database/task_store_fixture.h"

#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vorantide::server {
namespace {

using platform::json::JSONValue;

class TaskStoreSyncPgTest : public testing::TaskStoreFixture {
protected:
  // Events 1..count, each payload {"n": id}.
  void seedEvents(int count) {
    db().exec("INSERT INTO events (task_id, event_type, payload) SELECT 'VT-0001', 'task_started', "
              "jsonb_build_object('n', g) FROM generate_series(1, " + std::to_string(count) + ") g");
  }
};

TEST_F(TaskStoreSyncPgTest, EmptyDatabase) {
  auto snapshot = run(store().bootstrapSnapshot("srv", "0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_EQ(snapshot.schemaVersion, 1);
  EXPECT_EQ(snapshot.serverID, "srv");
  EXPECT_EQ(snapshot.deviceID, testing::kDeviceID);
  EXPECT_EQ(snapshot.highWatermarkEventID, 0);
  EXPECT_TRUE(snapshot.tasks.empty());
  EXPECT_TRUE(snapshot.taskLinks.empty());

  for (std::int64_t after : {0, 5}) {
    auto page = run(store().listEventPage(after, 500));
    EXPECT_EQ(page, (EventPageAPIResponse{1, {}, after, 0, false}));
  }
}

TEST_F(TaskStoreSyncPgTest, EventPageCursorTable) {
  seedEvents(120);
  db().exec("DELETE FROM events WHERE id < 100"); // the oldest kept event is 100
  struct Case {
    std::int64_t after, limit;
    std::optional<std::int64_t> first; // none: empty page
    std::size_t count;
    bool hasMore;
    std::int64_t next;
  } cases[] = {
      {99, 10, 100, 10, true, 109},  // the cursor just below the oldest still passes
      {0, 10, 100, 10, true, 109},   // so does the start of the feed
      {109, 10, 110, 10, true, 119},
      {110, 10, 111, 10, false, 120}, // exactly a page left: no more
      {115, 10, 116, 5, false, 120},
      {120, 10, std::nullopt, 0, false, 120},
      {1000, 10, std::nullopt, 0, false, 1000}, // beyond the newest: empty, cursor kept
      {99, 0, 100, 1, true, 100},
      {99, -7, 100, 1, true, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.after) + "/" + std::to_string(c.limit));
    auto page = run(store().listEventPage(c.after, c.limit));
    EXPECT_EQ(page.schemaVersion, 1);
    EXPECT_EQ(page.highWatermarkEventID, 120);
    ASSERT_EQ(page.events.size(), c.count);
    if (c.first) {
      for (std::size_t i = 0; i < c.count; ++i) {
        EXPECT_EQ(page.events[i].id, *c.first + static_cast<std::int64_t>(i));
        EXPECT_EQ(page.events[i].payload, JSONValue::object({{"n", static_cast<double>(page.events[i].id)}}));
      }
    }
    EXPECT_EQ(page.hasMore, c.hasMore);
    EXPECT_EQ(page.nextCursor, c.next);
  }
  // From 1 up to two below the oldest: expired, and the error arrives as itself.
  for (std::int64_t after : {1, 50, 98}) {
    try {
      run(store().listEventPage(after, 10));
      ADD_FAILURE() << after;
    } catch (const StoreError& e) {
      EXPECT_EQ(e, StoreError::syncCursorExpired(after, 100));
    }
  }
}

TEST_F(TaskStoreSyncPgTest, PageSizeIsCappedAtOneThousand) {
  seedEvents(1001);
  auto page = run(store().listEventPage(0, 5000));
  EXPECT_EQ(page.events.size(), 1000u);
  EXPECT_TRUE(page.hasMore);
  EXPECT_EQ(page.nextCursor, 1000);
  page = run(store().listEventPage(0, 1001));
  EXPECT_EQ(page.events.size(), 1000u);
  page = run(store().listEventPage(page.nextCursor, 1000));
  EXPECT_EQ(page.events.size(), 1u);
  EXPECT_FALSE(page.hasMore);
}

TEST_F(TaskStoreSyncPgTest, PayloadsReachTheFeedAsJSONValues) {
  db().exec(R"(INSERT INTO events (task_id, event_type, payload, device_id) VALUES
      (NULL, 'task_created', 'null', NULL),
      ('VT-0001', 'task_linked', '{"a": [1, 2.5, {"b": null}], "c": "x", "big": 12345678901}', ')" +
            std::string(testing::kDeviceID) + "')");
  auto page = run(store().listEventPage(0, 10));
  ASSERT_EQ(page.events.size(), 2u);
  EXPECT_EQ(page.events[0].payload, JSONValue(nullptr));
  EXPECT_FALSE(page.events[0].taskID);
  EXPECT_FALSE(page.events[0].deviceID);
  EXPECT_EQ(page.events[0].type, "task_created");
  EXPECT_EQ(page.events[1].payload,
            JSONValue::object({{"a", JSONValue::array({1, 2.5, JSONValue::object({{"b", nullptr}})})},
                               {"c", "x"},
                               {"big", 12345678901.0}}));
  EXPECT_EQ(page.events[1].deviceID, testing::kDeviceID);

  // A number beyond the range of a double does not read: every page holding it fails whole.
  db().exec(R"(INSERT INTO events (task_id, event_type, payload) VALUES ('VT-0001', 'task_started', '{"n": 1e400}'))");
  EXPECT_TRUE(transactionCause<platform::json::DecodingError>([&] { run(store().listEventPage(0, 10)); }));
  EXPECT_EQ(run(store().listEventPage(0, 2)).events.size(), 2u);
}

TEST_F(TaskStoreSyncPgTest, SnapshotHoldsEveryTaskAndLinkInOrder) {
  for (const char* title : {"a", "b", "c"}) create(title);
  db().exec("UPDATE tasks SET created_at = created_at - (interval '1 hour' * CAST(SUBSTRING(id FROM 4) AS INTEGER))");
  db().exec("UPDATE tasks SET created_at = now() WHERE id = 'VT-0002'");
  run(store().linkTask("VT-0003", core::TaskLinkType::blockedBy, "VT-0002", std::nullopt));
  run(store().linkTask("VT-0001", core::TaskLinkType::blockedBy, "VT-0003", std::nullopt));
  run(store().linkTask("VT-0001", core::TaskLinkType::blockedBy, "VT-0002", std::nullopt));

  auto before = platform::time::now();
  auto snapshot = run(store().bootstrapSnapshot("vorantide", testing::kDeviceID));
  EXPECT_EQ(snapshot.highWatermarkEventID, 6);
  ASSERT_EQ(snapshot.tasks.size(), 3u);
  EXPECT_EQ(snapshot.tasks[0].id, "VT-0002");
  EXPECT_EQ(snapshot.tasks[1].id, "VT-0001");
  EXPECT_EQ(snapshot.tasks[2].id, "VT-0003");
  EXPECT_EQ(snapshot.tasks[0], run(store().getTask("VT-0002")));
  ASSERT_EQ(snapshot.taskLinks.size(), 3u);
  std::string links;
  for (const auto& l : snapshot.taskLinks) links += l.taskID + " " + l.relation + " " + l.linkedTaskID + ";";
  EXPECT_EQ(links, "VT-0001 blockedBy VT-0002;VT-0001 blockedBy VT-0003;VT-0003 blockedBy VT-0002;");
  EXPECT_GE(snapshot.serverTime, before);
}

// The snapshot's statements all read the state of its first one: a link committed while the
// snapshot waits to read the links (held back by a lock) is not in it, though it is in the next.
TEST_F(TaskStoreSyncPgTest, SnapshotReadsOneStateAcrossItsStatements) {
  create("a");
  create("b");
  PGconn* writer = PQconnectdb(db().url().c_str());
  ASSERT_EQ(PQstatus(writer), CONNECTION_OK);
  PQclear(PQexec(writer, "BEGIN"));
  PQclear(PQexec(writer, "LOCK TABLE task_links IN ACCESS EXCLUSIVE MODE"));
  PQclear(PQexec(writer, "INSERT INTO task_links (task_id, relation, linked_task_id) "
                         "VALUES ('VT-0001', 'blockedBy', 'VT-0002')"));

  auto pending = start(store().bootstrapSnapshot("s", testing::kDeviceID));
  const std::string blocked = "SELECT count(*) FROM pg_locks WHERE relation = 'task_links'::regclass AND NOT granted "
                              "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())";
  while (scalar(blocked) != "1") {
    ASSERT_NE(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::ready) << "did not wait";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  PQclear(PQexec(writer, "COMMIT"));
  PQfinish(writer);

  auto snapshot = pending.get();
  EXPECT_EQ(snapshot.tasks.size(), 2u);
  EXPECT_TRUE(snapshot.taskLinks.empty());
  EXPECT_EQ(run(store().bootstrapSnapshot("s", testing::kDeviceID)).taskLinks.size(), 1u);
}

} // namespace
} // namespace vorantide::server
