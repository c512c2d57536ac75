/*
 * Checks that the bootstrap snapshot and the event page decode from server JSON, survive a round
 * trip, and reject damaged input with an exact error position. Two constant bodies feed all the
 * tests. The failure and equality tests change one spot of a body through replaced and decode the
 * result, so the wording and spacing of the constants matter to them as much as the values do.
 */
#include "client/event_page_response.h"
#include "client/sync_bootstrap_response.h"

#include "platform/json/codec.h"

#include <gtest/gtest.h>

using namespace vorantide::client;
using vorantide::platform::json::decode;
using vorantide::platform::json::DecodingError;
using vorantide::platform::json::encode;
using vorantide::platform::json::JSONValue;
using vorantide::platform::json::parseJSON;

namespace {

// What the server sends: a task with creator and assignee, one without the optional keys, one
// with them null.
const char* kSnapshot = R"({
  "schemaVersion": 2, "serverID": "vorantide", "deviceID": "6F9619FF-8B86-D011-B42D-00C04FC964FF",
  "highWatermarkEventID": 9007199254740993, "serverTime": "2024-05-01T10:00:00Z",
  "tasks": [
    {"id": "VT-0002", "title": "t", "body": "b", "originalBody": "o", "state": "done", "priority": "1",
     "project": "default", "source": "cli", "taskType": "bug", "isAutoExecutable": true,
     "executionSource": "manual", "creator": "ann", "assignee": "bob",
     "createdAt": "2024-05-01T09:00:00Z", "updatedAt": "2024-05-01T09:30:00Z", "doneAt": "2024-05-01T09:30:00Z"},
    {"id": "VT-0001", "title": "t", "body": "b", "originalBody": "o", "state": "captured", "priority": "2",
     "project": "default", "source": "cli", "taskType": "task", "isAutoExecutable": false,
     "createdAt": "2024-05-01T08:00:00Z", "updatedAt": "2024-05-01T08:00:00Z"},
    {"id": "VT-0003", "title": "t", "body": "b", "originalBody": "o", "state": "captured", "priority": "2",
     "project": "default", "source": "cli", "taskType": "task", "isAutoExecutable": false,
     "executionSource": null, "doneAt": null,
     "createdAt": "2024-05-01T08:00:00Z", "updatedAt": "2024-05-01T08:00:00Z"}
  ],
  "taskLinks": [{"taskID": "VT-0002", "relation": "blockedBy", "linkedTaskID": "VT-0001",
                 "createdAt": "2024-05-01T09:00:00Z"}]
})";

// The events cover the forms of the optional fields: 11 has both ids, 12 leaves both out, 13 has
// them null. The payloads are an object, a null and a plain string, since a payload may be any of
// these.
const char* kPage = R"({
  "schemaVersion": 1, "nextCursor": 12, "highWatermarkEventID": 40, "hasMore": true,
  "events": [
    {"id": 11, "taskID": "VT-0001", "type": "task_created", "payload": {"type": "task_created", "n": [1, 2.5]},
     "createdAt": "2024-05-01T08:00:00Z", "deviceID": "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
    {"id": 12, "type": "odd", "payload": null, "createdAt": "2024-05-01T08:00:01Z"},
    {"id": 13, "taskID": null, "type": "odd", "payload": "text", "createdAt": "2024-05-01T08:00:02Z", "deviceID": null}
  ]
})";

// Changes the first match only, on a copy, so the constants stay intact. If the text is not found,
// the expectation records what was missing and std::string::replace then throws std::out_of_range
// for npos, which ends the test instead of letting an unchanged body pass through.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

} // namespace

TEST(ClientRecords, DecodeWhatTheServerSends) {
  auto snapshot = decode<SyncBootstrapResponse>(kSnapshot);
  EXPECT_EQ(snapshot.schemaVersion, 2);
  // This is 2^53 + 1, which a double cannot hold: a decoder going through floating point would
  // give 9007199254740992.
  EXPECT_EQ(snapshot.highWatermarkEventID, 9007199254740993);
  ASSERT_EQ(snapshot.tasks.size(), 3u);
  EXPECT_EQ(snapshot.tasks[0].executionSource, "manual");
  EXPECT_TRUE(snapshot.tasks[0].doneAt.has_value());
  // Task 1 lacks the two keys and task 2 has them null; both must come out as empty optionals.
  for (int i : {1, 2}) {
    EXPECT_EQ(snapshot.tasks[i].executionSource, std::nullopt);
    EXPECT_EQ(snapshot.tasks[i].doneAt, std::nullopt);
  }
  ASSERT_EQ(snapshot.taskLinks.size(), 1u);
  EXPECT_EQ(snapshot.taskLinks[0].linkedTaskID, "VT-0001");

  // The creator and assignee are gone, absent optionals are left out, and the rest comes back.
  auto task0 = parseJSON(encode(snapshot.tasks[0])).as_object();
  EXPECT_FALSE(task0.contains("creator"));
  EXPECT_FALSE(task0.contains("assignee"));
  auto task2 = parseJSON(encode(snapshot.tasks[2])).as_object();
  EXPECT_FALSE(task2.contains("executionSource"));
  EXPECT_FALSE(task2.contains("doneAt"));
  // The task has 14 keys in the snapshot; without the two null ones, 12 remain.
  EXPECT_EQ(task2.size(), 12u);
  EXPECT_EQ(decode<SyncBootstrapResponse>(encode(snapshot)), snapshot);

  auto page = decode<EventPageResponse>(kPage);
  ASSERT_EQ(page.events.size(), 3u);
  EXPECT_EQ(page.events[0].payload, JSONValue::object({{"type", "task_created"}, {"n", JSONValue::array({1, 2.5})}}));
  EXPECT_TRUE(page.events[1].payload.isNull());
  EXPECT_EQ(page.events[1].taskID, std::nullopt);
  EXPECT_EQ(page.events[2].deviceID, std::nullopt);
  // Payload and taskID are treated differently on purpose of the format: an empty taskID is
  // dropped, but a null payload is a value and must be written. A page whose event lacks the
  // payload key does not decode, so dropping it would break the round trip below.
  auto nullEvent = parseJSON(encode(page.events[1])).as_object();
  EXPECT_TRUE(nullEvent.at("payload").is_null()) << "payload is written even when null";
  EXPECT_FALSE(nullEvent.contains("taskID"));
  EXPECT_EQ(decode<EventPageResponse>(encode(page)), page);
}

// A damaged element is neither skipped nor defaulted: the whole decode throws. The error's path
// joins keys and zero-based array indexes with dots, so "tasks.1.originalBody" is the second task,
// VT-0001.
TEST(ClientRecords, OneBadElementFailsTheWholeAnswer) {
  struct Case {
    std::string body;
    DecodingError::Kind kind;
    std::string path;
  };
  // A missing key, a null for a required value and a wrong type are three separate kinds; a date
  // text that cannot be parsed counts as a wrong type. The first row's search text spans several
  // lines and must match the snapshot's line breaks and indentation exactly. It starts at a
  // "captured" task, so it passes over task 0, which is "done", and hits task 1.
  const Case snapshotCases[] = {
      {replaced(kSnapshot, R"("originalBody": "o", "state": "captured", "priority": "2",
     "project": "default", "source": "cli", "taskType": "task", "isAutoExecutable": false,
     "createdAt")",
                R"("state": "captured", "priority": "2",
     "project": "default", "source": "cli", "taskType": "task", "isAutoExecutable": false,
     "createdAt")"),
       DecodingError::Kind::keyNotFound, "tasks.1.originalBody"},
      {replaced(kSnapshot, R"("serverTime": "2024-05-01T10:00:00Z")", R"("serverTime": 736250400)"),
       DecodingError::Kind::typeMismatch, "serverTime"},
      {replaced(kSnapshot, R"("serverTime": "2024-05-01T10:00:00Z")", R"("serverTime": "yesterday")"),
       DecodingError::Kind::typeMismatch, "serverTime"},
      {replaced(kSnapshot, R"("priority": "1")", R"("priority": 1)"), DecodingError::Kind::typeMismatch,
       "tasks.0.priority"},
      {replaced(kSnapshot, R"("isAutoExecutable": true)", R"("isAutoExecutable": null)"),
       DecodingError::Kind::valueNotFound, "tasks.0.isAutoExecutable"},
  };
  for (const auto& c : snapshotCases) {
    try {
      decode<SyncBootstrapResponse>(c.body);
      ADD_FAILURE() << "decoded: " << c.path;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      EXPECT_EQ(e.path(), c.path) << e.what();
    }
  }
  try {
    // Only event 12 has a null payload, hence index 1 in the path.
    decode<EventPageResponse>(replaced(kPage, R"("payload": null, )", ""));
    ADD_FAILURE() << "an event without payload decoded";
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.kind(), DecodingError::Kind::keyNotFound);
    EXPECT_EQ(e.path(), "events.1.payload");
  }
}

// Two equal decodes are compared first, then one small change deep inside each answer must make
// them differ: a single second in the updatedAt of task 1, and the text payload of event 13.
TEST(ClientRecords, EqualityLooksAtEveryField) {
  auto a = decode<SyncBootstrapResponse>(kSnapshot);
  auto b = decode<SyncBootstrapResponse>(kSnapshot);
  EXPECT_EQ(a, b);
  auto later = decode<SyncBootstrapResponse>(
      replaced(kSnapshot, R"("updatedAt": "2024-05-01T08:00:00Z"},)", R"("updatedAt": "2024-05-01T08:00:01Z"},)"));
  EXPECT_NE(a, later);
  auto otherPayload = decode<EventPageResponse>(replaced(kPage, R"("payload": "text")", R"("payload": "other")"));
  EXPECT_NE(decode<EventPageResponse>(kPage), otherPayload);
}
