/*
 * Exercises, against a PostgreSQL database, the two reads a syncing client depends on: a snapshot
 * of tasks and links, and the event feed taken page by page after a cursor. Feed tests insert
 * event rows by plain SQL, so that ids and payloads are known, then read them back through the
 * store; snapshot tests build their tasks and links with the store's own writes. The two reads
 * meet in the event id: a snapshot reports the highest one, and a page starts after the id it is
 * given. Expected ids are written out as numbers, so each test needs empty tables with their
 * numbering back at 1.
 */
#include "core/models/event.h"
#include "core/models/event_json.h"
#include "platform/json/codec.h"
#include "platform/json/decoding_error.h"
#include "server/database/task_store_fixture.h"

#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>
#include <thread>

namespace vorantide::server {
namespace {

using platform::json::JSONValue;

// Adds bulk event rows to the shared fixture. They bypass the store, so they change no task and
// their payloads need not look like real events.
class TaskStoreSyncPgTest : public testing::TaskStoreFixture {
protected:
  // Events 1..count, each payload {"n": id}.
  void seedEvents(int count) {
    // The id comes from the table's own numbering and n from generate_series, so the two agree
    // only while the table is unused and numbering starts at 1. EventPageCursorTable compares
    // them.
    db().exec("INSERT INTO events (task_id, event_type, payload) SELECT 'VT-0001', 'task_started', "
              "jsonb_build_object('n', g) FROM generate_series(1, " +
              std::to_string(count) + ") g");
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

  // With no events there is no oldest one to measure a cursor against, so 5 is not expired. It
  // comes back as the next cursor instead of being pulled down to the watermark of 0.
  for (std::int64_t after : {0, 5}) {
    auto page = run(store().listEventPage(after, 500));
    EXPECT_EQ(page, (EventPageAPIResponse{1, {}, after, 0, false}));
  }
}

TEST_F(TaskStoreSyncPgTest, EventPageCursorTable) {
  seedEvents(120);
  // Leaves the 21 events 100 to 120. The gap below 100 is what makes a cursor expire, while the
  // watermark stays at 120.
  db().exec("DELETE FROM events WHERE id < 100"); // the oldest kept event is 100
  // Cursors are exclusive: after 109 with limit 10 the page is 110 to 119 and event 120 remains,
  // so hasMore is true. After 110 it is 111 to 120, just as full, but nothing remains. A limit of
  // 0 or below counts as 1.
  struct Case {
    std::int64_t after, limit;
    std::optional<std::int64_t> first; // none: empty page
    std::size_t count;
    bool hasMore;
    // The id of the page's last event, or the cursor that was passed in when the page is empty.
    std::int64_t next;
  } cases[] = {
      {99, 10, 100, 10, true, 109}, // the cursor just below the oldest still passes
      {0, 10, 100, 10, true, 109},  // so does the start of the feed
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
    // An empty page has no first id to count from. Otherwise the ids must rise by one from the
    // first, which shows both the order and that no event is skipped.
    if (c.first) {
      for (std::size_t i = 0; i < c.count; ++i) {
        EXPECT_EQ(page.events[i].id, *c.first + static_cast<std::int64_t>(i));
        // The payload carries its own row's id, so a payload attached to the wrong event would
        // show here.
        EXPECT_EQ(page.events[i].payload, JSONValue::object({{"n", static_cast<double>(page.events[i].id)}}));
      }
    }
    EXPECT_EQ(page.hasMore, c.hasMore);
    EXPECT_EQ(page.nextCursor, c.next);
  }
  // From 1 up to two below the oldest: expired.
  for (std::int64_t after : {1, 50, 98}) {
    // A client at 98 would miss event 99, which is gone, so it is refused; one at 99 misses
    // nothing. The error reports the cursor and the oldest id still kept, 100, and is read out of
    // the failed transaction that carries it.
    auto cause = transactionCause<StoreError>([&] { run(store().listEventPage(after, 10)); });
    EXPECT_EQ(cause, StoreError::syncCursorExpired(after, 100)) << after;
  }
}

TEST_F(TaskStoreSyncPgTest, PageSizeIsCappedAtOneThousand) {
  // One event more than the cap, so that a capped page still has something left behind it.
  seedEvents(1001);
  auto page = run(store().listEventPage(0, 5000));
  EXPECT_EQ(page.events.size(), 1000u);
  EXPECT_TRUE(page.hasMore);
  EXPECT_EQ(page.nextCursor, 1000);
  // One above the cap is cut to 1000 as well, without an error.
  page = run(store().listEventPage(0, 1001));
  EXPECT_EQ(page.events.size(), 1000u);
  // Continuing from 1000 must yield event 1001. A cursor computed from the limit asked for, rather
  // than from the last event delivered, would skip it.
  page = run(store().listEventPage(page.nextCursor, 1000));
  EXPECT_EQ(page.events.size(), 1u);
  EXPECT_FALSE(page.hasMore);
}

TEST_F(TaskStoreSyncPgTest, PayloadsReachTheFeedAsJSONValues) {
  // The first payload is the JSON value null, which is not the SQL NULL given for the task and
  // device beside it. The feed has to keep the two apart: a null payload, but no task id and no
  // device id.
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
  // Covers nesting, a null inside an object, a fraction, and an integer too large for 32 bits that
  // a double still holds exactly.
  EXPECT_EQ(page.events[1].payload,
            JSONValue::object({{"a", JSONValue::array({1, 2.5, JSONValue::object({{"b", nullptr}})})},
                               {"c", "x"},
                               {"big", 12345678901.0}}));
  EXPECT_EQ(page.events[1].deviceID, testing::kDeviceID);

  // A number beyond the range of a double does not read: every page holding it fails whole.
  db().exec(R"(INSERT INTO events (task_id, event_type, payload) VALUES ('VT-0001', 'task_started', '{"n": 1e400}'))");
  EXPECT_TRUE(transactionCause<platform::json::DecodingError>([&] { run(store().listEventPage(0, 10)); }));
  // The limit ends the page before the unreadable third event, so the first two are still
  // delivered.
  EXPECT_EQ(run(store().listEventPage(0, 2)).events.size(), 2u);
}

// Each payload on a page is the text that reading the stored JSON into a tree and writing it
// gives: every event kind as the store writes it, and odd JSON as the database renders it (keys
// shortest first, numbers as written, escapes resolved).
TEST_F(TaskStoreSyncPgTest, PagePayloadsAreWrittenAsTheirTreesWouldBe) {
  using namespace core;
  const TaskID id("VT-0042");
  const TaskID other("VT-0007");
  const Event::Timestamp t = platform::time::fromUnixSeconds(1740821400);
  // Quotes, a newline, a tab and a non-ASCII path put the escaping of nested fields to work, not
  // just that of top-level ones.
  const WorkLogEntry entry{t, "wired \"the\" parser\n\tdone", GitStats{{"a.cpp", "ü/b.h"}, 12, 3}};
  const std::vector<Event> events = {
      Event::TaskCreated{id, "Tïtle \\ \"q\"", "Body\nline 2", "Original 😀", "cli", TaskType::bug, Priority::p0,
                         "alderwick", true, TaskExecutionSource::aiConfirmed, "alice", "bob", t},
      Event::TaskQueued{id, t},
      Event::TaskStarted{id, t},
      Event::TaskWaitingForConfirmation{id, "the plan", {"one", "two", ""}, t},
      Event::ConfirmationApproved{id, t},
      Event::ConfirmationRejected{id, "no", t},
      Event::TaskContinuing{id, t},
      Event::TaskPRReady{id, "https://example.test/pr/1?a=1&b=<2>", t},
      Event::TaskCompleted{id, "shipped", t},
      Event::TaskBlocked{id, "waiting", t},
      Event::TaskPaused{id, "later", t},
      Event::TaskRejected{id, "dup", t},
      Event::TaskReopened{id, "regressed", t},
      Event::TaskReset{id, t},
      Event::TaskAbandoned{id, "obsolete", t},
      Event::TaskPriorityUpdated{id, Priority::p3, t},
      Event::TaskProjectUpdated{id, "dovecrest", t},
      Event::TaskStateUpdated{id, TaskState::waitingForConfirmation, t},
      Event::TaskBodyUpdated{id, "new body \x01\x1f", t},
      Event::TaskSessionLinked{id, "session-1", t},
      Event::TodayTagSet{id, t},
      Event::TodayTagCleared{id, t},
      Event::TaskLinked{id, TaskLinkType::blockedBy, other, t},
      Event::TaskUnlinked{id, TaskLinkType::blocks, other, t},
      Event::WorkLogRecorded{id, entry, t},
      Event::TaskCreatorUpdated{id, "carol", t},
      Event::TaskAssigneeUpdated{id, std::nullopt, t},
      Event::TaskAutoExecutableUpdated{id, true, t},
  };
  std::vector<std::string> payloads;
  for (const auto& event : events) payloads.push_back(encodeEventText(event, {}));
  // Guards the list above: the distinct wire names must be as many as the model knows, so a kind
  // added to the model without an example here stops the test.
  std::set<std::string> kinds;
  for (const auto& event : events) kinds.insert(std::string(event.wireName()));
  ASSERT_EQ(kinds.size(), Event::allWireNames().size());
  // Each round wraps the text in an object and an array, so 30 rounds nest it 60 levels deep.
  std::string deep = "1";
  for (int i = 0; i < 30; ++i) deep = R"({"k": [)" + deep + "]}";
  // These include cases the database changes on storing: of the duplicate keys in {"k": 1, "k": 2}
  // jsonb keeps the last, giving {"k": 2}. The value 2.5e-400 is too small for a double, yet
  // unlike 1e400 it must not fail the page.
  payloads.insert(
      payloads.end(),
      {
          "null",
          "\"text\"",
          "-0",
          "[]",
          "{}",
          deep,
          R"({"b": 1, "aa": 2, "é": 3, "Z": 4, "": 5, "a": {"yy": 1, "x": [{"d": 1, "c": 2}]}})",
          R"({"k": 1, "k": 2})",
          R"([1.0, 1.50, 1e2, 1E-3, 0.1, -0.0, 12345678901234567890, 9007199254740993, 1.5e300, 123456789.123456789])",
          R"([0.30000000000000004, 1e-7, 5e-324, 2.5e-400, 1e21, 0.1000000000000000055511151231257827])",
          R"(["\u00e9\ud83d\ude00\u001f\/", "e\u0301", "tab\there", "\"\\", "é😀"])",
          R"({"\"": 1, "\\": 2, "!": 3, "\u00e9": 4, "\ud83d\ude00": 5})",
      });
  std::string values;
  for (const auto& payload : payloads) {
    std::string quoted;
    // Doubles single quotes, as an SQL literal requires; "it's" would become "it''s". Backslashes
    // go through as they are, so the JSON escapes reach the database unchanged.
    for (char c : payload) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    values += std::string(values.empty() ? "" : ", ") + "('VT-0042', 'x', '" + quoted + "')";
  }
  // The event type 'x' is no real kind, and the same row shape serves every payload because the
  // feed does not check the payload against the type.
  exec("INSERT INTO events (task_id, event_type, payload) VALUES " + values);

  auto page = run(store().listEventPage(0, 1000));
  ASSERT_EQ(page.events.size(), payloads.size());
  for (const auto& event : page.events) {
    // Fetches the stored text by event id, so each payload is compared with its own row. The
    // expected text is then derived from what the database holds, not from what was inserted.
    std::string stored = scalar("SELECT payload::text FROM events WHERE id = " + std::to_string(event.id));
    EXPECT_EQ(event.payload.text(),
              platform::json::writeJSON(platform::json::fromBoost(platform::json::parseJSON(stored))))
        << stored;
  }
}

TEST_F(TaskStoreSyncPgTest, SnapshotHoldsEveryTaskAndLinkInOrder) {
  for (const char* title : {"a", "b", "c"}) create(title);
  // Moves each task back by as many hours as its number: SUBSTRING takes "0003" from VT-0003,
  // which gives three hours. The next statement makes VT-0002 the newest, so the order newest
  // first is 2, 1, 3 and cannot be mistaken for id order.
  db().exec("UPDATE tasks SET created_at = created_at - (interval '1 hour' * CAST(SUBSTRING(id FROM 4) AS INTEGER))");
  db().exec("UPDATE tasks SET created_at = now() WHERE id = 'VT-0002'");
  // The links are added out of order on purpose. The snapshot has to sort them by task id and then
  // by linked id.
  run(store().linkTask("VT-0003", core::TaskLinkType::blockedBy, "VT-0002", std::nullopt));
  run(store().linkTask("VT-0001", core::TaskLinkType::blockedBy, "VT-0003", std::nullopt));
  run(store().linkTask("VT-0001", core::TaskLinkType::blockedBy, "VT-0002", std::nullopt));

  auto before = platform::time::now();
  auto snapshot = run(store().bootstrapSnapshot("vorantide", testing::kDeviceID));
  // Three creations and three links make six events; the SQL updates above add none.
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
  // A second connection is needed because a transaction does not wait for its own locks. It stands
  // for another client writing while the snapshot is being read.
  PGconn* writer = PQconnectdb(db().url().c_str());
  ASSERT_EQ(PQstatus(writer), CONNECTION_OK);
  PQclear(PQexec(writer, "BEGIN"));
  // ACCESS EXCLUSIVE is the one table lock mode that holds back a plain SELECT, so the snapshot
  // has to stop when it reaches the links.
  PQclear(PQexec(writer, "LOCK TABLE task_links IN ACCESS EXCLUSIVE MODE"));
  PQclear(PQexec(writer, "INSERT INTO task_links (task_id, relation, linked_task_id) "
                         "VALUES ('VT-0001', 'blockedBy', 'VT-0002')"));

  // Runs in the background, since it cannot finish until the writer below commits.
  auto pending = start(store().bootstrapSnapshot("s", testing::kDeviceID));
  // Counts ungranted lock requests on the table. pg_locks covers the whole server, so the database
  // is matched too: the same table oid may exist in another one.
  const std::string blocked = "SELECT count(*) FROM pg_locks WHERE relation = 'task_links'::regclass AND NOT granted "
                              "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())";
  // Committing before the snapshot is seen waiting would prove nothing, as its first statement
  // might then run after the commit and rightly include the link.
  while (scalar(blocked) != "1") {
    // A snapshot that finishes without waiting would leave this loop turning forever, so that ends
    // the test.
    ASSERT_NE(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::ready) << "did not wait";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Releases the lock and makes the link visible to new readers. If each statement of the snapshot
  // took its own view, the held-back one would now return the link.
  PQclear(PQexec(writer, "COMMIT"));
  PQfinish(writer);

  auto snapshot = pending.get();
  EXPECT_EQ(snapshot.tasks.size(), 2u);
  EXPECT_TRUE(snapshot.taskLinks.empty());
  EXPECT_EQ(run(store().bootstrapSnapshot("s", testing::kDeviceID)).taskLinks.size(), 1u);
}

} // namespace
} // namespace vorantide::server
