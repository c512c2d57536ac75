/*
 * Pins down the JSON form of ledger events in both directions. A sample of each event type is
 * encoded and decoded back, and exact texts fix the key order, the omitted keys and the time
 * format. The remaining tests feed hand-written JSON to the decoder to settle defaults, the
 * treatment of null and unknown keys, and which error is reported, and for which key, when several
 * things are wrong at once. A malformed task ID is kept apart from the other failures by an error
 * type of its own.
 */
#include "core/models/event_json.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vorantide::core {
namespace {

using platform::json::DecodingError;
using Kind = DecodingError::Kind;

// A whole second, because fractions are dropped on the wire and an event carrying one would not
// compare equal after a round trip.
const Event::Timestamp kT = platform::time::fromUnixSeconds(1740821400); // 2025-03-01T09:30:00Z
const TaskID kID("VT-0042");
// Differs from kID, so that a mix-up of an event's own ID and its linked ID shows.
const TaskID kOther("VT-0007");

// The samples must stand in the order in which Event declares its alternatives, since the round
// trip test compares each position with the variant index. A new event type needs a sample at its
// place here and a higher count in that test.
std::vector<Event> oneOfEach() {
  WorkLogEntry entry{kT, "wired the parser", GitStats{{"a.cpp", "b.h"}, 12, 3}};
  // The first sample avoids the decoder's defaults: bug instead of task, p0 instead of p2, a
  // project and an original body of its own. A key lost on the way would otherwise be filled in
  // again and go unnoticed.
  return {
      Event::TaskCreated{kID, "Title", "Body", "Original", "cli", TaskType::bug, Priority::p0, "alderwick", true,
                         TaskExecutionSource::aiConfirmed, "alice", "bob", kT},
      Event::TaskQueued{kID, kT},
      Event::TaskStarted{kID, kT},
      Event::TaskWaitingForConfirmation{kID, "the plan", {"one", "two"}, kT},
      Event::ConfirmationApproved{kID, kT},
      Event::ConfirmationRejected{kID, "no", kT},
      Event::TaskContinuing{kID, kT},
      Event::TaskPRReady{kID, "https://example.test/pr/1", kT},
      Event::TaskCompleted{kID, "shipped", kT},
      Event::TaskBlocked{kID, "waiting", kT},
      Event::TaskPaused{kID, "later", kT},
      Event::TaskRejected{kID, "dup", kT},
      Event::TaskReopened{kID, "regressed", kT},
      Event::TaskReset{kID, kT},
      Event::TaskAbandoned{kID, "obsolete", kT},
      Event::TaskPriorityUpdated{kID, Priority::p3, kT},
      Event::TaskProjectUpdated{kID, "dovecrest", kT},
      Event::TaskStateUpdated{kID, TaskState::waitingForConfirmation, kT},
      Event::TaskBodyUpdated{kID, "new body", kT},
      Event::TaskSessionLinked{kID, "session-1", kT},
      Event::TodayTagSet{kID, kT},
      Event::TodayTagCleared{kID, kT},
      Event::TaskLinked{kID, TaskLinkType::blockedBy, kOther, kT},
      Event::TaskUnlinked{kID, TaskLinkType::blocks, kOther, kT},
      Event::WorkLogRecorded{kID, entry, kT},
      Event::TaskCreatorUpdated{kID, "carol", kT},
      Event::TaskAssigneeUpdated{kID, std::nullopt, kT},
      Event::TaskAutoExecutableUpdated{kID, true, kT},
  };
}

// Runs f and hands back the DecodingError it throws, so that a test can look at its kind and path.
// An exception of another type is not handled here and fails the calling test.
template <class F>
DecodingError decodingErrorOf(F&& f) {
  try {
    f();
  } catch (const DecodingError& e) {
    return e;
  }
  ADD_FAILURE() << "no decoding error";
  // Only lets the caller go on after the failure recorded above. Its kind and empty path can match
  // what a caller expects, so that recorded failure is what marks the test as failed.
  return DecodingError(Kind::dataCorrupted, "", "none");
}

TEST(EventJSONTest, EveryCaseRoundTripsThroughSortedCompactJSON) {
  auto events = oneOfEach();
  ASSERT_EQ(events.size(), 28u);
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    // Together with the count of 28 this shows that no alternative is missing, repeated or out of
    // place.
    EXPECT_EQ(e.value().index(), i) << "one of each case, in declaration order";
    EXPECT_EQ(e.taskID(), kID);
    EXPECT_EQ(e.timestamp(), kT);
    // The set swallows duplicates, so a size of 28 at the end means that no two event types share
    // a wire name.
    names.insert(e.wireName());
    std::string line = encodeEventText(e, {.sortedKeys = true});
    // The text must hold no raw line feed, so that an event can be stored as a single line.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(decodeEvent(line), e) << line;
  }
  EXPECT_EQ(names.size(), 28u);
  EXPECT_EQ(Event::allWireNames().size(), 28u);
}

TEST(EventJSONTest, WritesTheExactLineForms) {
  // The original body is left unset here, yet the expected text carries "originalBody":"B": it is
  // taken from the body when the event is built. The unset execution source and creator leave no
  // key at all.
  Event created =
      Event::TaskCreated{kID,   "T",          "B",          std::nullopt, "s", TaskType::task, Priority::p2, "default",
                         false, std::nullopt, std::nullopt, "bob",        kT};
  // Insertion order for the server: type, taskID, fields in declaration order, timestamp last.
  EXPECT_EQ(encodeEventText(created, {}),
            R"({"type":"task_created","taskID":"VT-0042","title":"T","body":"B","originalBody":"B","source":"s",)"
            R"("taskType":"task","priority":2,"project":"default","isAutoExecutable":false,"assignee":"bob",)"
            R"("timestamp":"2025-03-01T09:30:00Z"})");
  // Same event with its keys in alphabetical order, which moves "type" from the first place to the
  // last.
  EXPECT_EQ(
      encodeEventText(created, {.sortedKeys = true}),
      R"({"assignee":"bob","body":"B","isAutoExecutable":false,"originalBody":"B","priority":2,)"
      R"("project":"default","source":"s","taskID":"VT-0042","taskType":"task","timestamp":"2025-03-01T09:30:00Z",)"
      R"("title":"T","type":"task_created"})");
  // Clearing a creator is written as a missing key, not as null; the type name alone tells that
  // the creator changed.
  Event cleared = Event::TaskCreatorUpdated{kID, std::nullopt, kT};
  EXPECT_EQ(encodeEventText(cleared, {.sortedKeys = true}),
            R"({"taskID":"VT-0042","timestamp":"2025-03-01T09:30:00Z","type":"task_creator_updated"})");
  // The nested entry has a timestamp of its own beside the event's, and its unset statistics are
  // omitted.
  Event log = Event::WorkLogRecorded{kID, WorkLogEntry{kT, "s", std::nullopt}, kT};
  EXPECT_EQ(encodeEventText(log, {}),
            R"({"type":"work_log_recorded","taskID":"VT-0042","entry":{"timestamp":"2025-03-01T09:30:00Z",)"
            R"("summary":"s"},"timestamp":"2025-03-01T09:30:00Z"})");
  // Sub-second time is floored on the wire.
  Event late = Event::TaskQueued{kID, kT + std::chrono::milliseconds(999)};
  // 999 ms past 09:30:00 still prints 09:30:00; rounding would give 09:30:01.
  EXPECT_NE(encodeEventText(late, {}).find("09:30:00Z"), std::string::npos);
}

TEST(EventJSONTest, MinimalTaskCreatedGetsItsDefaults) {
  Event e = decodeEvent(R"({"type":"task_created","taskID":"VT-0001","timestamp":"2025-03-01T09:30:00Z",)"
                        R"("title":"t","body":"b","source":"s"})");
  const auto* c = e.getIf<Event::TaskCreated>();
  ASSERT_NE(c, nullptr);
  // Falls back to this event's body, unlike the fixed defaults that follow.
  EXPECT_EQ(c->originalBody, "b");
  EXPECT_EQ(c->taskType, TaskType::task);
  EXPECT_EQ(c->priority, Priority::p2);
  EXPECT_EQ(c->project, "vorantide");
  EXPECT_FALSE(c->isAutoExecutable);
  EXPECT_EQ(c->executionSource, std::nullopt);
  EXPECT_EQ(c->creator, std::nullopt);
  EXPECT_EQ(c->assignee, std::nullopt);
  // Encoding spells the defaults out, so an event decoded from the minimal form becomes explicit
  // once it is written again. Fields without a default stay absent instead.
  auto value = encodeEventValue(e).as_object();
  for (const char* key : {"originalBody", "taskType", "priority", "project", "isAutoExecutable"}) {
    EXPECT_TRUE(value.contains(key)) << key;
  }
  for (const char* key : {"executionSource", "creator", "assignee"}) EXPECT_FALSE(value.contains(key)) << key;
}

TEST(EventJSONTest, NullCountsAsAbsentForOptionalKeysOnly) {
  // Deliberately left open: each body below supplies the type, its own keys and the closing brace.
  const std::string head = R"({"taskID":"VT-0001","timestamp":"2025-03-01T09:30:00Z",)";
  // Optional keys: null and missing both decode to none and re-encode without the key.
  for (std::string body : {R"("type":"task_creator_updated"})", R"("type":"task_creator_updated","creator":null})"}) {
    Event e = decodeEvent(head + body);
    // The pointer is used unchecked, so this relies on the decoder having picked the alternative
    // named by "type".
    EXPECT_EQ(e.getIf<Event::TaskCreatorUpdated>()->creator, std::nullopt);
    EXPECT_EQ(encodeEventText(e, {.sortedKeys = true}).find(R"("creator")"), std::string::npos);
  }
  Event created = decodeEvent(head + R"("type":"task_created","title":"t","body":"b","source":"s",)"
                                     R"("originalBody":null,"taskType":null,"priority":null,"project":null,)"
                                     R"("isAutoExecutable":null,"executionSource":null,"assignee":null})");
  // A null original body takes the same fallback as a missing one.
  EXPECT_EQ(created.getIf<Event::TaskCreated>()->originalBody, "b");
  EXPECT_EQ(created.getIf<Event::TaskCreated>()->project, "vorantide");
  // Required keys: null is a missing value, not a default.
  auto e = decodingErrorOf([&] { decodeEvent(head + R"("type":"task_blocked","reason":null})"); });
  // A null under a required key has its own kind; a required key that is missing altogether gives
  // keyNotFound.
  EXPECT_EQ(e.kind(), Kind::valueNotFound);
  EXPECT_EQ(e.path(), "reason");
}

TEST(EventJSONTest, UnknownKeysAreDroppedAndEmptyListsKept) {
  // "title" belongs to other event types, so for this one it is an unknown key: it causes no error
  // and is gone after encoding.
  Event e = decodeEvent(R"({"type":"task_started","taskID":"VT-0001","timestamp":"2025-03-01T09:30:00Z","title":"x"})");
  EXPECT_TRUE(e.is<Event::TaskStarted>());
  EXPECT_EQ(encodeEventText(e, {}).find("title"), std::string::npos);
  Event w = decodeEvent(R"({"type":"task_waiting_for_confirmation","taskID":"VT-0001","plan":"p","changes":[],)"
                        R"("timestamp":"2025-03-01T09:30:00Z"})");
  // "changes" is required on decoding, so an empty list has to be written as [] or the event could
  // not be read back.
  EXPECT_NE(encodeEventText(w, {}).find(R"("changes":[])"), std::string::npos);
}

TEST(EventJSONTest, DecodingFailuresHaveTheRightKind) {
  // Starts with a comma and lacks the closing brace, so it can follow the keys of a case, which
  // then adds "}".
  const std::string tail = R"(,"taskID":"VT-0001","timestamp":"2025-03-01T09:30:00Z")";
  struct Case {
    std::string json;
    Kind kind;
    // Keys joined by dots from the root, as in "entry.summary"; empty when the text is not JSON at
    // all.
    std::string path;
  };
  // A value of the right JSON type but outside the accepted set is dataCorrupted, one of the wrong
  // JSON type is typeMismatch: priority 4 gives the former, priority "2" the latter. Names are
  // matched by exact case, so "Done" and "BlockedBy" are refused. The timestamp is the exception:
  // "yesterday" is a string and still counts as a typeMismatch.
  for (const auto& c : {
           Case{R"({"type":"task_exploded")" + tail + "}", Kind::dataCorrupted, "type"},
           Case{R"({"taskID":"VT-0001","timestamp":"2025-03-01T09:30:00Z"})", Kind::keyNotFound, "type"},
           Case{R"({"type":7)" + tail + "}", Kind::typeMismatch, "type"},
           Case{R"({"type":"task_queued","taskID":"VT-0001"})", Kind::keyNotFound, "timestamp"},
           Case{R"({"type":"task_queued","taskID":"VT-0001","timestamp":"yesterday"})", Kind::typeMismatch,
                "timestamp"},
           Case{R"({"type":"task_queued","taskID":1,"timestamp":"2025-03-01T09:30:00Z"})", Kind::typeMismatch,
                "taskID"},
           Case{R"({"type":"task_created","title":"t","body":"b","source":"s","taskType":"feature")" + tail + "}",
                Kind::dataCorrupted, "taskType"},
           Case{R"({"type":"task_created","title":"t","body":"b","source":"s","priority":4)" + tail + "}",
                Kind::dataCorrupted, "priority"},
           Case{R"({"type":"task_created","title":"t","body":"b","source":"s","priority":"2")" + tail + "}",
                Kind::typeMismatch, "priority"},
           Case{R"({"type":"task_created","title":"t","source":"s")" + tail + "}", Kind::keyNotFound, "body"},
           Case{R"({"type":"task_state_updated","state":"Done")" + tail + "}", Kind::dataCorrupted, "state"},
           Case{R"({"type":"task_linked","relation":"BlockedBy","linkedTaskID":"VT-0002")" + tail + "}",
                Kind::dataCorrupted, "relation"},
           Case{R"({"type":"task_waiting_for_confirmation","plan":"p")" + tail + "}", Kind::keyNotFound, "changes"},
           Case{R"({"type":"work_log_recorded","entry":{"timestamp":"2025-03-01T09:30:00Z"})" + tail + "}",
                Kind::keyNotFound, "entry.summary"},
           Case{R"({"type":"task_auto_executable_updated","isAutoExecutable":"yes")" + tail + "}", Kind::typeMismatch,
                "isAutoExecutable"},
           Case{"not json", Kind::dataCorrupted, ""},
           // Present optionals of the wrong type still fail.
           Case{R"({"type":"task_created","title":"t","body":"b","source":"s","isAutoExecutable":"yes")" + tail + "}",
                Kind::typeMismatch, "isAutoExecutable"},
           Case{R"({"type":"task_assignee_updated","assignee":5)" + tail + "}", Kind::typeMismatch, "assignee"},
           // Which failure wins: "type", "taskID", "timestamp", then the case's keys in declaration order.
           Case{R"({"type":"task_blocked","taskID":"VT-0001"})", Kind::keyNotFound, "timestamp"},
           Case{R"({"type":"task_created","body":"b","source":"s","taskType":"feature")" + tail + "}",
                Kind::keyNotFound, "title"},
           Case{R"({"type":"task_created","title":"t","body":"b","taskType":"feature")" + tail + "}", Kind::keyNotFound,
                "source"},
           Case{R"({"type":"task_linked","relation":"sideways","linkedTaskID":"bad")" + tail + "}", Kind::dataCorrupted,
                "relation"},
           Case{R"({"type":"task_exploded","taskID":"bad"})", Kind::dataCorrupted, "type"},
       }) {
    // Some cases also hold a malformed ID. Reading it too early would raise a TaskIDError instead
    // of the expected error, so these cases fix the order of reading as well.
    auto e = decodingErrorOf([&] { decodeEvent(c.json); });
    EXPECT_EQ(e.kind(), c.kind) << c.json << ": " << e.what();
    EXPECT_EQ(e.path(), c.path) << c.json;
  }
}

TEST(EventJSONTest, BadTaskIDsThrowTaskIDErrorNotDecodingError) {
  // Each pair holds the JSON and the offending ID the error must carry. The second has a good ID
  // of its own and a bad linked one, so both go through the same check.
  for (auto [json, text] : {
           std::pair{R"({"type":"task_queued","taskID":"vt-0001","timestamp":"2025-03-01T09:30:00Z"})", "vt-0001"},
           std::pair{R"({"type":"task_linked","taskID":"VT-0001","relation":"blocks","linkedTaskID":"0002",)"
                     R"("timestamp":"2025-03-01T09:30:00Z"})",
                     "0002"},
           // The task id is checked before the timestamp and the case's own keys are read.
           std::pair{R"({"type":"task_blocked","taskID":"VT-1"})", "VT-1"},
       }) {
    EXPECT_THROW(
        {
          try {
            decodeEvent(json);
          } catch (const TaskIDError& e) {
            EXPECT_EQ(e, TaskIDError::invalidFormat(text));
            // Passes the error on after its content was compared; without this EXPECT_THROW would
            // see no exception and fail.
            throw;
          }
        },
        TaskIDError);
  }
}

TEST(EventJSONTest, DecodesFromAnAlreadyParsedValue) {
  auto parsed =
      platform::json::parseJSON(R"({"type":"today_tag_set","taskID":"VT-0003","timestamp":"2025-03-01T09:30:00Z"})");
  // Takes the parsed value directly, so no text is parsed a second time.
  Event e = decodeEventValue(parsed);
  EXPECT_EQ(e, Event(Event::TodayTagSet{TaskID("VT-0003"), kT}));
  // Valid JSON that is not an object is a type mismatch, whereas text that does not parse is
  // dataCorrupted.
  EXPECT_EQ(decodingErrorOf([] { decodeEventValue(boost::json::value(boost::json::array{})); }).kind(),
            Kind::typeMismatch);
}

} // namespace
} // namespace vorantide::core
