// The event feed and the sync snapshot over HTTP, against PostgreSQL: cursor and limit, paging,
// expiry, the envelopes' payloads, and a follower that must see every event exactly once while
// other devices write.

#include "server/committed_events.h"
#include "server/routes/api_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

namespace vorantide::server {
namespace {

using testing::RawResponse;

// Keeps the ids in the order the page lists them, neither sorted nor stripped of repeats, so
// comparing the result with an expected list also checks the feed's order and catches an event
// delivered twice. A page without an "events" array throws here and fails the test.
std::vector<std::int64_t> idsOf(const boost::json::value& page) {
  std::vector<std::int64_t> ids;
  for (const auto& event : page.at("events").as_array()) ids.push_back(event.at("id").to_number<std::int64_t>());
  return ids;
}

// Accepts the number whether the parser stored it as signed or unsigned. A string or a missing key
// throws, so a cursor sent as text would fail the test rather than be converted.
std::int64_t integer(const boost::json::value& value, std::string_view key) {
  return value.at(key).to_number<std::int64_t>();
}

class SyncRoutesPgTest : public testing::ApiPgFixture {
protected:
  // Takes the expected ids through the database connection instead of the feed, so that what the
  // paging loops collect is measured against something other than the route under test.
  std::vector<std::int64_t> committedAfter(std::int64_t watermark) {
    return vorantide::testing::committedEventIdsAfter(db(), watermark);
  }
};

TEST_F(SyncRoutesPgTest, CursorAndLimitAreReadStrictly) {
  // Five creations must give exactly the events 1 to 5; the id lists and the watermark of 5 below
  // depend on it.
  for (int i = 0; i < 5; ++i) createTask("t" + std::to_string(i));
  using Ids = std::vector<std::int64_t>;
  struct Case {
    std::string query;
    Ids ids; // when the answer is a page
    bool hasMore;
    std::string refusal; // the 400 message, or ""
  };
  const std::string badCursor = "Invalid event cursor";
  const std::string badLimit = "Event limit must be between 1 and 1000";
  // Three rules are spread over these rows. `after` wins over `since_id` in either order, and an
  // empty `after` is refused instead of falling back to `since_id`. Signs and leading zeros are
  // read as a number, so `+2` and `002` both mean 2, but an encoded blank before the digit is
  // refused, as is 9223372036854775808, one more than a signed 64-bit integer holds. The cursor is
  // judged before the limit: `after=-1&limit=0` gets the cursor's message.
  const std::vector<Case> cases{
      {"", {1, 2, 3, 4, 5}, false, ""},
      {"?since_id=2", {3, 4, 5}, false, ""},
      {"?after=2&since_id=4", {3, 4, 5}, false, ""},
      {"?since_id=4&after=2", {3, 4, 5}, false, ""},
      {"?after=+2", {3, 4, 5}, false, ""},
      {"?after=002", {3, 4, 5}, false, ""},
      {"?after=-0", {1, 2, 3, 4, 5}, false, ""},
      {"?after=0&limit=1", {1}, true, ""},
      {"?after=3&limit=2", {4, 5}, false, ""},
      {"?limit=+2", {1, 2}, true, ""},
      {"?limit=1000", {1, 2, 3, 4, 5}, false, ""},
      {"?after=", {}, false, badCursor},
      {"?after=&since_id=2", {}, false, badCursor},
      {"?after", {}, false, badCursor},
      {"?after=-1", {}, false, badCursor},
      {"?since_id=-1", {}, false, badCursor},
      {"?after=1.5", {}, false, badCursor},
      {"?after=%205", {}, false, badCursor},
      {"?after=abc", {}, false, badCursor},
      {"?after=9223372036854775808", {}, false, badCursor},
      {"?after=-1&limit=0", {}, false, badCursor},
      {"?limit=0", {}, false, badLimit},
      {"?limit=1001", {}, false, badLimit},
      {"?limit=", {}, false, badLimit},
      {"?limit=-1", {}, false, badLimit},
      {"?limit=ten", {}, false, badLimit},
      {"?limit=99999999999999999999", {}, false, badLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    RawResponse response = get("v1/events" + c.query);
    // Refused cases must leave the loop here: their id list is empty, and the page checks below
    // take its last element.
    if (!c.refusal.empty()) {
      EXPECT_EQ(response.status, 400);
      // Both sides are parsed before they are compared, so spacing and key order in the answer do
      // not matter.
      EXPECT_EQ(json(response), json(R"({"error":{"message":")" + c.refusal + R"("}})"));
      continue;
    }
    ASSERT_EQ(response.status, 200) << response.body;
    boost::json::value page = json(response);
    EXPECT_EQ(idsOf(page), c.ids);
    // A full page alone does not mean that more follows: `after=3&limit=2` returns 4 and 5, fills
    // its limit and still says false, while `after=0&limit=1` says true.
    EXPECT_EQ(page.at("hasMore"), c.hasMore);
    // The watermark is the newest event there is, not the last one on the page, so it stays 5 even
    // when the limit cuts the page to event 1.
    EXPECT_EQ(integer(page, "highWatermarkEventID"), 5);
    EXPECT_EQ(integer(page, "schemaVersion"), 1);
    // The next cursor is the last id delivered. `back()` needs a non-empty list, so a 200 case
    // with an empty page cannot go into this table; it is checked separately below.
    EXPECT_EQ(integer(page, "nextCursor"), c.ids.back());
  }
  // A cursor beyond the newest event: an empty page that keeps the cursor.
  boost::json::value beyond = json(get("v1/events?after=1000"));
  EXPECT_EQ(beyond, json(R"({"schemaVersion":1,"events":[],"nextCursor":1000,"highWatermarkEventID":5,
      "hasMore":false})"));

  // Without a limit a page holds 500 events; 1000 is the most one may ask for.
  db().exec("INSERT INTO events (task_id, event_type, payload) SELECT NULL, 'filler', 'null' "
            "FROM generate_series(1, 1100)");
  struct Size {
    std::string query;
    std::size_t events;
    std::int64_t nextCursor;
  };
  // The 1100 filler rows follow the five creations, so the newest id is 1105 and each of these
  // pages leaves events over. Starting after 5, a page of 500 ends at 505.
  for (const Size& s : {Size{"", 500, 500}, Size{"?since_id=5", 500, 505}, Size{"?limit=1000", 1000, 1000}}) {
    SCOPED_TRACE(s.query);
    boost::json::value page = json(get("v1/events" + s.query));
    EXPECT_EQ(page.at("events").as_array().size(), s.events);
    EXPECT_EQ(integer(page, "nextCursor"), s.nextCursor);
    EXPECT_EQ(page.at("hasMore"), true);
  }
}

TEST_F(SyncRoutesPgTest, PagingUntilNothingIsLeftAndExpiry) {
  // Nothing recorded yet: whatever the cursor, an empty page that keeps it.
  EXPECT_EQ(json(get("v1/events?after=7")),
            json(R"({"schemaVersion":1,"events":[],"nextCursor":7,"highWatermarkEventID":0,"hasMore":false})"));

  for (int i = 0; i < 7; ++i) createTask("t" + std::to_string(i));
  std::vector<std::int64_t> seen;
  std::int64_t cursor = 0;
  int pages = 0;
  // Only the server's `hasMore` ends the loop, and the cursor moves only to the `nextCursor` it
  // was given, as a real client would do it. The last page is counted too, because `++pages` runs
  // before the condition is tested again.
  for (bool more = true; more; ++pages) {
    boost::json::value page = json(get("v1/events?after=" + std::to_string(cursor) + "&limit=2"));
    for (std::int64_t id : idsOf(page)) seen.push_back(id);
    EXPECT_LE(page.at("events").as_array().size(), 2u);
    cursor = integer(page, "nextCursor");
    more = page.at("hasMore").as_bool();
  }
  // Seven events in pages of two: 2 + 2 + 2 + 1.
  EXPECT_EQ(pages, 4);
  EXPECT_EQ(seen, committedAfter(0));
  EXPECT_EQ(cursor, 7);

  // The oldest events are gone: the oldest kept is 4. Cursors 1 and 2 have missed events for good.
  db().exec("DELETE FROM events WHERE id < 4");
  const std::string expired = R"({"error":{"message":"sync_cursor_expired"}})";
  // The spellings `+2` and `0002` must expire just as `2` does, since the comparison is on the
  // number and not on the text.
  for (std::string gone : {"1", "2", "+2", "0002"}) {
    SCOPED_TRACE(gone);
    RawResponse response = get("v1/events?after=" + gone);
    EXPECT_EQ(response.status, 410);
    EXPECT_EQ(response.reason, "Gone");
    EXPECT_EQ(json(response), json(expired));
  }
  // Neither the other parameter name nor a limit gets round the expiry.
  EXPECT_EQ(get("v1/events?since_id=2&limit=5").status, 410);
  struct Kept {
    std::string cursor;
    std::vector<std::int64_t> ids;
  };
  // Cursor 3 passes although event 3 is deleted: the next event it needs is 4, which is still
  // there, so nothing was missed. Cursor 0 passes as a fresh start and gets what is left. 7 and
  // 100 lie at or beyond the newest event and get an empty page.
  for (const Kept& k :
       {Kept{"0", {4, 5, 6, 7}}, Kept{"3", {4, 5, 6, 7}}, Kept{"4", {5, 6, 7}}, Kept{"7", {}}, Kept{"100", {}}}) {
    SCOPED_TRACE(k.cursor);
    RawResponse response = get("v1/events?after=" + k.cursor);
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(idsOf(json(response)), k.ids);
  }
  // A device that fell behind starts again from a snapshot, whose watermark is a cursor that passes.
  std::int64_t watermark = integer(json(get("v1/sync/bootstrap")), "highWatermarkEventID");
  EXPECT_EQ(watermark, 7);
  EXPECT_EQ(get("v1/events?after=" + std::to_string(watermark)).status, 200);
}

TEST_F(SyncRoutesPgTest, EnvelopesCarryPayloadsAsJSONValues) {
  std::string id = createTask("Envelope", R"("priority":"3","assignee":"Li")");
  ASSERT_EQ(post("v1/tasks/" + id + "/submit", R"({"plan":"do it","changes":["a.cpp","b.cpp"]})").status, 200);
  // Two changed fields record two events, priority first. With the creation, the submission and
  // the two rows inserted below, that makes the six events counted later.
  ASSERT_EQ(patch("v1/tasks/" + id, R"({"priority":"0","isAutoExecutable":true})").status, 200);
  // The API writes device ids in capitals, so the database's text form is raised to match.
  std::string deviceID = scalar("SELECT UPPER(id::text) FROM devices WHERE name = 'phone'");
  // Rows no device wrote: an imported-style event without device, and payloads of other shapes.
  db().exec("INSERT INTO events (task_id, event_type, payload) VALUES "
            "(NULL, 'odd', 'null'), ('VT-0001', 'odd', "
            "'{\"n\":2,\"f\":1.5,\"neg\":-7,\"big\":12345678901234567890,\"list\":[true,null,\"x\",{}]}')");

  RawResponse response = get("v1/events");
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Content-Type"), "application/json; charset=utf-8");
  // Integral numbers travel as integers, never as 3.0.
  EXPECT_NE(response.body.find(R"("priority":3)"), std::string::npos) << response.body;
  EXPECT_EQ(response.body.find(".0,"), std::string::npos) << response.body;

  boost::json::array events = json(response).at("events").as_array();
  ASSERT_EQ(events.size(), 6u);
  const auto& created = events[0].as_object();
  // The exact size catches a key too many; the six are id, taskID, type, deviceID, createdAt and
  // payload.
  EXPECT_EQ(created.size(), 6u) << boost::json::serialize(created);
  EXPECT_EQ(created.at("id"), 1);
  EXPECT_EQ(created.at("taskID"), boost::json::value(id));
  EXPECT_EQ(created.at("type"), "task_created");
  EXPECT_EQ(created.at("deviceID"), boost::json::value(deviceID));
  EXPECT_TRUE(std::all_of(deviceID.begin(), deviceID.end(), [](char c) { return !std::islower(c); }));
  EXPECT_EQ(created.at("createdAt").as_string().size(), 20u); // whole seconds, "Z"
  const auto& payload = created.at("payload").as_object();
  EXPECT_EQ(payload.at("type"), "task_created");
  EXPECT_EQ(payload.at("taskID"), boost::json::value(id));
  // The request carried the priority as the text "3"; the event holds it as a number.
  EXPECT_EQ(payload.at("priority"), 3);
  EXPECT_EQ(payload.at("assignee"), "Li");
  EXPECT_EQ(payload.at("isAutoExecutable"), false);
  // A creator that was not given is left out of the payload, whereas the flag above is filled in
  // with false.
  EXPECT_FALSE(payload.contains("creator"));

  EXPECT_EQ(events[1].at("payload").at("changes"), json(R"(["a.cpp","b.cpp"])"));
  EXPECT_EQ(events[2].at("type"), "task_priority_updated");
  EXPECT_EQ(events[2].at("payload").at("priority"), 0);
  EXPECT_EQ(events[3].at("payload").at("isAutoExecutable"), true);

  const auto& bare = events[4].as_object();
  // A JSON null payload keeps its key, unlike a missing task or device, whose keys are dropped
  // altogether.
  EXPECT_EQ(bare.at("payload"), nullptr);
  EXPECT_FALSE(bare.contains("taskID"));
  EXPECT_FALSE(bare.contains("deviceID"));
  const auto& numbers = events[5].at("payload");
  EXPECT_EQ(numbers.at("n"), 2);
  EXPECT_EQ(numbers.at("f"), 1.5);
  EXPECT_EQ(numbers.at("neg"), -7);
  // This value is above the signed 64-bit maximum but fits an unsigned one. Comparing as double
  // accepts it whichever way the parser stored it.
  EXPECT_EQ(numbers.at("big").to_number<double>(), 12345678901234567890.0);
  EXPECT_EQ(numbers.at("list"), json(R"([true,null,"x",{}])"));
}

TEST_F(SyncRoutesPgTest, SnapshotIsOneMomentForEachDevice) {
  EXPECT_EQ(request("GET", "v1/sync/bootstrap", std::nullopt, std::nullopt).status, 401);
  boost::json::value empty = json(get("v1/sync/bootstrap"));
  // With no events the watermark is 0, which as a cursor reads the feed from its start.
  EXPECT_EQ(integer(empty, "highWatermarkEventID"), 0);
  EXPECT_EQ(empty.at("tasks"), json("[]"));
  EXPECT_EQ(empty.at("taskLinks"), json("[]"));

  std::string a = createTask("A");
  std::string b = createTask("B");
  std::string c = createTask("C");
  ASSERT_EQ(post("v1/tasks/" + c + "/links", R"({"relation":"blockedBy","linkedTaskID":")" + a + R"("})").status, 200);
  // Stated from the blocking side, yet it is expected back as b blockedBy a, the same form as the
  // link made from c.
  ASSERT_EQ(post("v1/tasks/" + a + "/links", R"({"relation":"blocks","linkedTaskID":")" + b + R"("})").status, 200);
  // Spreads the creation times by task number, VT-0003 landing at three minutes past midnight, so
  // that newest first can only mean c, b, a.
  db().exec("UPDATE tasks SET created_at = '2025-01-01'::timestamptz + (CAST(SUBSTRING(id FROM 4) AS INT) * "
            "interval '1 minute')");

  NewDevice tablet = newDevice("tablet");
  RawResponse mine = get("v1/sync/bootstrap");
  RawResponse theirs = request("GET", "v1/sync/bootstrap", std::nullopt, "Bearer " + tablet.token);
  ASSERT_EQ(mine.status, 200);
  ASSERT_EQ(theirs.status, 200);
  boost::json::object snapshot = json(mine).as_object();
  EXPECT_EQ(snapshot.at("schemaVersion"), 1);
  EXPECT_EQ(snapshot.at("serverID"), testing::kServerID);
  EXPECT_EQ(json(theirs).at("serverID"), testing::kServerID);
  EXPECT_EQ(snapshot.at("deviceID"),
            boost::json::value(scalar("SELECT UPPER(id::text) FROM devices WHERE name = 'phone'")));
  EXPECT_EQ(json(theirs).at("deviceID"), boost::json::value(tablet.id));
  EXPECT_NE(snapshot.at("deviceID"), json(theirs).at("deviceID"));
  // Count and newest id agree here only because the ids run from 1 without gaps.
  EXPECT_EQ(integer(snapshot, "highWatermarkEventID"), eventCount());
  std::vector<std::string> order;
  for (const auto& task : snapshot.at("tasks").as_array()) order.push_back(text(task, "id"));
  EXPECT_EQ(order, (std::vector<std::string>{c, b, a}));
  boost::json::array links = snapshot.at("taskLinks").as_array();
  ASSERT_EQ(links.size(), 2u);
  // The link of b comes first although the one of c was made earlier.
  EXPECT_EQ(links[0].at("taskID"), boost::json::value(b));
  EXPECT_EQ(links[0].at("relation"), "blockedBy");
  EXPECT_EQ(links[0].at("linkedTaskID"), boost::json::value(a));
  EXPECT_EQ(links[1].at("taskID"), boost::json::value(c));
  EXPECT_EQ(links[1].at("linkedTaskID"), boost::json::value(a));
  EXPECT_TRUE(links[1].as_object().contains("createdAt"));
  EXPECT_EQ(snapshot.at("serverTime").as_string().size(), 20u);
}

// A device takes its snapshot while others write, then follows the feed from the snapshot's
// watermark. Every event after the watermark must reach it once, in id order, and the snapshot
// must hold exactly the tasks whose creation lies at or below the watermark.
TEST_F(SyncRoutesPgTest, FollowerSeesEveryEventExactlyOnce) {
  for (int i = 0; i < 4; ++i) createTask("seed " + std::to_string(i));
  constexpr int kWriters = 6;
  constexpr int kRounds = 12;
  std::atomic<int> writing{kWriters};
  std::vector<std::thread> writers;
  // Joined on every way out: a follower step that throws must not leave a joinable thread behind.
  struct Joiner {
    // Declared after the threads and the counter, the joiner is destroyed before them, so both
    // still exist while it waits.
    std::vector<std::thread>& threads;
    ~Joiner() {
      for (auto& t : threads) {
        // On the normal path the threads were already joined at the end of the test, and joining
        // one twice would throw.
        if (t.joinable()) t.join();
      }
    }
  } joiner{writers};
  for (int w = 0; w < kWriters; ++w) {
    // Each writer gets its own device, created on the main thread and copied into the lambda, so
    // no thread refers to a loop variable that is gone.
    NewDevice device = newDevice("writer " + std::to_string(w));
    writers.emplace_back([this, w, device, &writing] {
      std::string auth = "Bearer " + device.token;
      auto send = [&](std::string_view method, const std::string& target, const std::string& body) {
        RawResponse response = request(method, target, body, auth);
        // Dividing by 100 lets both 200 and the 201 of a creation pass.
        EXPECT_EQ(response.status / 100, 2) << method << " " << target << ": " << response.body;
      };
      for (int r = 0; r < kRounds; ++r) {
        std::string seed = "VT-000" + std::to_string(1 + (w + r) % 4);
        // Always the seed after the first one, wrapping round, so a task is never linked to
        // itself. For w = 0 and r = 3 the pair is VT-0004 and VT-0001. Different writers hit the
        // same seeds, which makes their writes overlap.
        std::string other = "VT-000" + std::to_string(1 + (w + r + 1) % 4);
        switch (r % 4) {
        case 0: send("POST", "v1/tasks", R"({"title":"w)" + std::to_string(w) + R"(","body":"b","source":"s"})"); break;
        case 1: send("PATCH", "v1/tasks/" + seed, R"({"body":"b)" + std::to_string(r) + R"(","priority":"1"})"); break;
        case 2: send("POST", "v1/tasks/" + seed + "/start", ""); break;
        case 3:
          send("POST", "v1/tasks/" + seed + "/links", R"({"relation":"blockedBy","linkedTaskID":")" + other + R"("})");
          break;
        }
      }
      // Counted down only after the writer's last answer has arrived, so zero means that no write
      // is still under way.
      --writing;
    });
  }

  // Snapshot while the writers are busy (or, should they all have failed, once they are done).
  while (eventCount() < 12 && writing.load() > 0) std::this_thread::yield();
  boost::json::value snapshot = json(get("v1/sync/bootstrap"));
  std::int64_t watermark = integer(snapshot, "highWatermarkEventID");

  std::vector<std::int64_t> seen;
  std::int64_t cursor = watermark;
  for (;;) {
    // Must be read before the request. Read afterwards, a writer could commit and finish between
    // the page and the check, and the loop would stop without having fetched that event.
    bool writersDone = writing.load() == 0;
    RawResponse response = get("v1/events?after=" + std::to_string(cursor) + "&limit=7");
    if (response.status != 200) {
      // Not ASSERT: the writers must still be joined below.
      ADD_FAILURE() << response.status << " " << response.body;
      break;
    }
    boost::json::value page = json(response);
    for (std::int64_t id : idsOf(page)) seen.push_back(id);
    cursor = integer(page, "nextCursor");
    // An empty remainder alone is not the end: while writers are busy it only means that the
    // follower has caught up for now.
    if (!page.at("hasMore").as_bool() && writersDone) break;
  }
  // After a failed page the writers may still be running; waiting for them settles the table
  // before it is compared.
  for (auto& t : writers) t.join();

  EXPECT_EQ(seen, committedAfter(watermark));
  // Counts the watermark as that many events before the snapshot, which holds only if the ids have
  // no gaps: with a watermark of 20 and 130 events followed, 150 must be stored.
  EXPECT_EQ(seen.size() + static_cast<std::size_t>(watermark), static_cast<std::size_t>(eventCount()));
  // Fails if the snapshot's tasks and its watermark were read at different moments, since a
  // creation in between would be in one and not the other.
  EXPECT_EQ(snapshot.at("tasks").as_array().size(),
            static_cast<std::size_t>(count("SELECT COUNT(*) FROM events WHERE event_type = 'task_created' AND id <= " +
                                           std::to_string(watermark))));
}

} // namespace
} // namespace vorantide::server
