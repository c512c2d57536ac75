/*
 * Pins the JSON form of tasks, events and the two sync answers, along with what equality means for
 * a task. Times are written in whole seconds, so a round trip either uses instants without a
 * fraction or compares with a floored copy. An event's payload is text in one record and a JSON
 * value in the other, and the tests cover both forms. The last test holds the directly written
 * event page to the record encoder's output.
 */
#include "platform/json/codec.h"
#include "server/api/sync_records.h"
#include "server/api/task_records.h"

#include <gtest/gtest.h>

namespace vorantide::server {
namespace {

using platform::json::JSONValue;
using platform::time::Timestamp;
using namespace std::chrono_literals;

// 2024-03-01T10:30:00Z plus a fraction, as PostgreSQL hands it back.
const Timestamp kCreated = Timestamp(1709289000s) + 999999us;
// One minute after the whole second of kCreated, so 10:31:00Z. Having no fraction, it comes back
// from a round trip unchanged.
const Timestamp kUpdated = Timestamp(1709289060s);

// The values are positional and many neighbours are texts, so two swapped ones would still compile
// and only show up in the JSON.
RemoteTask minimalTask() {
  return RemoteTask{"VT-0001",    "Fix login", "b",      "b0",        "captured",   "2",
                    "default",    "cli",       "task",   false,       std::nullopt, std::nullopt,
                    std::nullopt, kCreated,    kUpdated, std::nullopt};
}

TEST(RemoteTaskRecords, EncodeInDeclarationOrderLeavingOutAbsentOptionals) {
  RemoteTask full = minimalTask();
  full.state = "done";
  full.priority = "0";
  full.isAutoExecutable = true;
  full.executionSource = "ai_confirmed";
  full.creator = "ann";
  // An empty assignee is still present and must be written as "", unlike an absent one, whose key
  // is dropped.
  full.assignee = "";
  full.doneAt = kUpdated + 5s;

  struct Case {
    const char* name;
    RemoteTask task;
    std::string json;
  } cases[] = {
      {"minimal", minimalTask(),
       R"({"id":"VT-0001","title":"Fix login","body":"b","originalBody":"b0","state":"captured","priority":"2",)"
       R"("project":"default","source":"cli","taskType":"task","isAutoExecutable":false,)"
       R"("createdAt":"2024-03-01T10:30:00Z","updatedAt":"2024-03-01T10:31:00Z"})"},
      {"full", full,
       R"({"id":"VT-0001","title":"Fix login","body":"b","originalBody":"b0","state":"done","priority":"0",)"
       R"("project":"default","source":"cli","taskType":"task","isAutoExecutable":true,)"
       R"("executionSource":"ai_confirmed","creator":"ann","assignee":"",)"
       R"("createdAt":"2024-03-01T10:30:00Z","updatedAt":"2024-03-01T10:31:00Z","doneAt":"2024-03-01T10:31:05Z"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::json::encode(c.task), c.json);
    // Decoding gives the task back up to the dropped fraction of a second.
    RemoteTask expected = c.task;
    // Only createdAt needs flooring, as the other times are whole seconds. The fraction is cut,
    // not rounded: 10:30:00.999999 is written as 10:30:00.
    expected.createdAt = platform::time::floorToSecond(expected.createdAt);
    EXPECT_EQ(platform::json::decode<RemoteTask>(c.json), expected);
  }
}

TEST(RemoteTaskRecords, EqualityComparesTextUpToCanonicalEquivalence) {
  RemoteTask composed = minimalTask();
  // Here é is the single code point U+00E9, below it is an e followed by the combining accent
  // U+0301. The titles are 5 and 6 bytes long, so a bytewise comparison would call them different.
  composed.title = "caf\xC3\xA9";
  RemoteTask decomposed = minimalTask();
  decomposed.title = "cafe\xCC\x81";
  EXPECT_EQ(composed, decomposed);

  RemoteTask absentCreator = minimalTask();
  RemoteTask emptyCreator = minimalTask();
  emptyCreator.creator = "";
  EXPECT_NE(absentCreator, emptyCreator);

  RemoteTask otherInstant = minimalTask();
  // One microsecond on top of .999999 carries into the next second, so this instant is 10:30:01
  // exactly.
  otherInstant.createdAt += 1us;
  EXPECT_NE(minimalTask(), otherInstant);
}

TEST(RemoteEventRecords, PayloadIsTextInTheEventAndAValueInTheEnvelope) {
  const std::string payloadText = R"({"type":"task_linked","ids":[1,[2,3]],"n":2})";
  JSONValue payload = platform::json::fromBoost(platform::json::parseJSON(payloadText));

  RemoteEvent event{7, "VT-0002", "task_linked", payloadText, kCreated, "0F8FAD5B-D9CB-469F-A165-70867728950E"};
  // As text the payload keeps its own key order (type, ids, n) and its quotes are escaped inside
  // the JSON string.
  EXPECT_EQ(platform::json::encode(event),
            R"({"id":7,"taskID":"VT-0002","eventType":"task_linked",)"
            R"("payload":"{\"type\":\"task_linked\",\"ids\":[1,[2,3]],\"n\":2}",)"
            R"("createdAt":"2024-03-01T10:30:00Z","deviceID":"0F8FAD5B-D9CB-469F-A165-70867728950E"})");

  RemoteEventAPIEnvelope envelope{7, "VT-0002", "task_linked", payload, kUpdated, std::nullopt};
  // As a value the same payload is nested unquoted and its keys come out sorted: ids, n, type. The
  // envelope also names the kind of event "type" where the event record writes "eventType".
  EXPECT_EQ(platform::json::encode(envelope),
            R"({"id":7,"taskID":"VT-0002","type":"task_linked","payload":{"ids":[1,[2,3]],"n":2,"type":"task_linked"},)"
            R"("createdAt":"2024-03-01T10:31:00Z"})");
  EXPECT_EQ(platform::json::decode<RemoteEventAPIEnvelope>(platform::json::encode(envelope)), envelope);

  // Neither a task nor a device, and a null payload that must still be written.
  RemoteEventAPIEnvelope bare{8, std::nullopt, "task_created", nullptr, kUpdated, std::nullopt};
  EXPECT_EQ(platform::json::encode(bare),
            R"({"id":8,"type":"task_created","payload":null,"createdAt":"2024-03-01T10:31:00Z"})");
  EXPECT_EQ(platform::json::decode<RemoteEventAPIEnvelope>(platform::json::encode(bare)), bare);
  // Null is a value of the payload, a missing payload is not.
  EXPECT_THROW(platform::json::decode<RemoteEventAPIEnvelope>(
                   R"({"id":8,"type":"x","createdAt":"2024-03-01T10:31:00Z"})"),
               platform::json::DecodingError);
}

TEST(SyncRecords, EmptySnapshotAndPageKeepEveryRequiredKey) {
  SyncBootstrapAPIResponse snapshot{1, "vorantide", "0F8FAD5B-D9CB-469F-A165-70867728950E", 0, kUpdated, {}, {}};
  EXPECT_EQ(platform::json::encode(snapshot),
            R"({"schemaVersion":1,"serverID":"vorantide","deviceID":"0F8FAD5B-D9CB-469F-A165-70867728950E",)"
            R"("highWatermarkEventID":0,"serverTime":"2024-03-01T10:31:00Z","tasks":[],"taskLinks":[]})");

  // The cursor 1000 lies beyond the high watermark 50 and is written as held; encoding does not
  // clamp it.
  EventPageAPIResponse page{1, {}, 1000, 50, false};
  EXPECT_EQ(platform::json::encode(page),
            R"({"schemaVersion":1,"events":[],"nextCursor":1000,"highWatermarkEventID":50,"hasMore":false})");
}

TEST(SyncRecords, FullSnapshotAndPageRoundTrip) {
  SyncBootstrapAPIResponse snapshot{1,
                                    "s1",
                                    "0F8FAD5B-D9CB-469F-A165-70867728950E",
                                    9007199254740993, // above 2^53: stays exact as an integer
                                    kUpdated,
                                    {minimalTask(), minimalTask()},
                                    {RemoteTaskLink{"VT-0001", "blockedBy", "VT-0002", kUpdated}}};
  // minimalTask sets a createdAt with a fraction, which encoding would drop, so whole-second times
  // are put in before the round trip.
  snapshot.tasks[0].createdAt = kUpdated;
  snapshot.tasks[1].createdAt = kUpdated;
  std::string json = platform::json::encode(snapshot);
  // Passing through a double would turn 9007199254740993 into 9007199254740992, so the digits are
  // checked in the text itself.
  EXPECT_NE(json.find(R"("highWatermarkEventID":9007199254740993)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("taskLinks":[{"taskID":"VT-0001","relation":"blockedBy","linkedTaskID":"VT-0002",)"),
            std::string::npos)
      << json;
  EXPECT_EQ(platform::json::decode<SyncBootstrapAPIResponse>(json), snapshot);

  EventPageAPIResponse page{1,
                            {RemoteEventAPIEnvelope{41, "VT-0001", "task_started", JSONValue::object({{"a", 1}}),
                                                    kUpdated, "0F8FAD5B-D9CB-469F-A165-70867728950E"}},
                            41,
                            60,
                            true};
  EXPECT_EQ(platform::json::decode<EventPageAPIResponse>(platform::json::encode(page)), page);
}

TEST(SyncRecords, StreamedPageIsWhatTheRecordEncodes) {
  using platform::json::EncodedJSONValue;
  const std::string device = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  // The pages gather the awkward values: no events, a negative cursor, the largest signed 64-bit
  // number, absent task and device, and a null payload. One payload is given as JSON text with
  // spaces, unsorted keys, escapes and -0. Another event has a quote, a backslash and a control
  // character in its task ID, all of which need escaping.
  const std::vector<EventPageAPIResponse> pages = {
      {1, {}, 0, 0, false},
      {1, {}, -1, 9223372036854775807, true},
      {1,
       {RemoteEventAPIEnvelope{1, std::nullopt, "task_created", nullptr, kCreated, std::nullopt},
        RemoteEventAPIEnvelope{9007199254740993, "VT-0001", "task_linked",
                               EncodedJSONValue::fromText(R"({"b": [1, 2.5, {"d": null, "c": "\u00e9\n"}], "a": -0})"),
                               kUpdated, device},
        RemoteEventAPIEnvelope{3, "VT-\"0\\2\x01", "odd \"type\" é", JSONValue("x"), kCreated, std::nullopt},
        RemoteEventAPIEnvelope{4, std::nullopt, "", JSONValue::array({}), kUpdated, device}},
       4,
       5,
       true},
  };
  // The record encoder is the reference, so a change to the encoded page or envelope must show up
  // identically in what writeEventPage produces.
  for (const auto& page : pages) EXPECT_EQ(writeEventPage(page), platform::json::encode(page));
}

} // namespace
} // namespace vorantide::server
