// The event feed's answers byte for byte: pages over stored events of every type, with escapes,
// control characters, non-ASCII text, numbers of every shape, nested and scalar payloads, keys whose
// byte order is not the database's order, are compared with pages recorded in
// event_pages.golden. A page that reads differently breaks every device that compares or hashes
// what it received, so the recorded bytes are the contract, not a value that parses the same.
//
// VORANTIDE_WRITE_GOLDEN=1 rewrites the file from what the server answers now (only ever from a
// build whose answers are known good).

#include "server/routes/api_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vorantide::server {
namespace {

const std::string kGoldenPath = std::string(VORANTIDE_SOURCE_DIR) + "/tests/server/routes/event_pages.golden";

struct StoredEvent {
  const char* taskID; // nullptr: NULL
  const char* type;
  const char* payload; // JSON text, as the importer or a route would hand it to the database
  const char* device;  // nullptr: NULL; else one of the devices below
  const char* createdAt;
};

constexpr const char* kDeviceA = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr const char* kDeviceB = "ffffffff-0000-4000-8000-00000000000a";

// Every event type in its JSON form, then payloads that no route writes but an imported ledger may
// hold. Texts carry quotes, backslashes, every escape, raw and escaped control characters,
// non-ASCII text (two-, three- and four-byte sequences, escaped and raw), long runs before and
// after a special byte.
const std::vector<StoredEvent> kEvents = {
    {"VT-0001", "task_created",
     R"({"type":"task_created","taskID":"VT-0001","title":"Fix \"quoted\" \\ back\\slash","body":"Line one\nLine two\ttabbed\r\nend \u0001\u001f\u007f","originalBody":"Größe: 10 €, 日本語のテキスト, emoji 😀 and \ud83d\ude80","source":"cli/\u00e9t\u00e9","taskType":"bug","priority":0,"project":"default","isAutoExecutable":true,"executionSource":"agent","creator":"ann","assignee":"bob \b\f","timestamp":"2025-03-01T09:30:00Z"})",
     kDeviceA, "2025-03-01 09:30:00+00"},
    {"VT-0001", "task_queued", R"({"type":"task_queued","taskID":"VT-0001","timestamp":"2025-03-01T09:30:01Z"})",
     nullptr, "2025-03-01 09:30:01.999999+00"},
    {"VT-0001", "task_started", R"({"type":"task_started","taskID":"VT-0001","timestamp":"2025-03-01T09:30:02Z"})",
     kDeviceB, "2025-03-01 09:30:02.5+00"},
    {"VT-0001", "task_waiting_for_confirmation",
     R"({"type":"task_waiting_for_confirmation","taskID":"VT-0001","plan":"Step 1: \"do\"\nStep 2: undo","changes":["a.txt","dir/b c.cpp","ü\u0003x"],"timestamp":"2025-03-01T09:30:03Z"})",
     kDeviceA, "2025-03-01 09:30:03+00"},
    {"VT-0001", "confirmation_approved",
     R"({"type":"confirmation_approved","taskID":"VT-0001","timestamp":"2025-03-01T09:30:04Z"})", kDeviceA,
     "2025-03-01 09:30:04+00"},
    {"VT-0001", "confirmation_rejected",
     R"({"type":"confirmation_rejected","taskID":"VT-0001","reason":"Not like this \/ try again","timestamp":"2025-03-01T09:30:05Z"})",
     kDeviceA, "2025-03-01 09:30:05+00"},
    {"VT-0001", "task_continuing",
     R"({"type":"task_continuing","taskID":"VT-0001","timestamp":"2025-03-01T09:30:06Z"})", nullptr,
     "2025-03-01 09:30:06+00"},
    {"VT-0001", "task_pr_ready",
     R"({"type":"task_pr_ready","taskID":"VT-0001","prURL":"https://example.invalid/pr/1?x=1&y=\"2\"","timestamp":"2025-03-01T09:30:07Z"})",
     kDeviceB, "2025-03-01 09:30:07+00"},
    {"VT-0001", "task_completed",
     R"({"type":"task_completed","taskID":"VT-0001","outcome":"Done — shipped ✔","timestamp":"2025-03-01T09:30:08Z"})",
     kDeviceB, "2025-03-01 09:30:08+00"},
    {"VT-0002", "task_blocked",
     R"({"type":"task_blocked","taskID":"VT-0002","reason":"waiting on CI\u2028and\u2029review","timestamp":"2025-03-01T09:30:09Z"})",
     nullptr, "2025-03-01 09:30:09+00"},
    {"VT-0002", "task_paused",
     R"({"type":"task_paused","taskID":"VT-0002","reason":"","timestamp":"2025-03-01T09:30:10Z"})", nullptr,
     "2025-03-01 09:30:10+00"},
    {"VT-0002", "task_rejected",
     R"({"type":"task_rejected","taskID":"VT-0002","reason":"\\\\server\\share \"x\"","timestamp":"2025-03-01T09:30:11Z"})",
     nullptr, "2025-03-01 09:30:11+00"},
    {"VT-0002", "task_reopened",
     R"({"type":"task_reopened","taskID":"VT-0002","reason":"again\u000bvertical tab","timestamp":"2025-03-01T09:30:12Z"})",
     nullptr, "2025-03-01 09:30:12+00"},
    {"VT-0002", "task_reset", R"({"type":"task_reset","taskID":"VT-0002","timestamp":"2025-03-01T09:30:13Z"})", nullptr,
     "2025-03-01 09:30:13+00"},
    {"VT-0002", "task_abandoned",
     R"({"type":"task_abandoned","taskID":"VT-0002","reason":"Привет, мир","timestamp":"2025-03-01T09:30:14Z"})",
     nullptr, "2025-03-01 09:30:14+00"},
    {"VT-0002", "task_priority_updated",
     R"({"type":"task_priority_updated","taskID":"VT-0002","priority":3,"timestamp":"2025-03-01T09:30:15Z"})", kDeviceA,
     "2025-03-01 09:30:15+00"},
    {"VT-0002", "task_project_updated",
     R"({"type":"task_project_updated","taskID":"VT-0002","project":"proj-ß","timestamp":"2025-03-01T09:30:16Z"})",
     kDeviceA, "2025-03-01 09:30:16+00"},
    {"VT-0002", "task_state_updated",
     R"({"type":"task_state_updated","taskID":"VT-0002","state":"running","timestamp":"2025-03-01T09:30:17Z"})",
     kDeviceA, "2025-03-01 09:30:17+00"},
    {"VT-0002", "task_body_updated",
     R"({"type":"task_body_updated","taskID":"VT-0002","body":"# Heading\n\n- item \"one\"\n- item\ttwo\n\n```\ncode \\n\n```","timestamp":"2025-03-01T09:30:18Z"})",
     kDeviceA, "2025-03-01 09:30:18+00"},
    {"VT-0002", "task_session_linked",
     R"({"type":"task_session_linked","taskID":"VT-0002","sessionID":"sess-0001","timestamp":"2025-03-01T09:30:19Z"})",
     nullptr, "2025-03-01 09:30:19+00"},
    {"VT-0003", "today_tag_set", R"({"type":"today_tag_set","taskID":"VT-0003","timestamp":"2025-03-01T09:30:20Z"})",
     nullptr, "2025-03-01 09:30:20+00"},
    {"VT-0003", "today_tag_cleared",
     R"({"type":"today_tag_cleared","taskID":"VT-0003","timestamp":"2025-03-01T09:30:21Z"})", nullptr,
     "2025-03-01 09:30:21+00"},
    {"VT-0003", "task_linked",
     R"({"type":"task_linked","taskID":"VT-0003","relation":"blockedBy","linkedTaskID":"VT-0001","timestamp":"2025-03-01T09:30:22Z"})",
     kDeviceB, "2025-03-01 09:30:22+00"},
    {"VT-0003", "task_unlinked",
     R"({"type":"task_unlinked","taskID":"VT-0003","relation":"blocks","linkedTaskID":"VT-0002","timestamp":"2025-03-01T09:30:23Z"})",
     kDeviceB, "2025-03-01 09:30:23+00"},
    {"VT-0003", "work_log_recorded",
     R"({"type":"work_log_recorded","taskID":"VT-0003","entry":{"timestamp":"2025-03-01T09:30:24Z","summary":"Refactored \"parser\"\n+ tests","filesChanged":12,"linesAdded":340,"linesRemoved":-0,"durationSeconds":5400.5,"commits":["abc123","def456"]},"timestamp":"2025-03-01T09:30:24Z"})",
     kDeviceA, "2025-03-01 09:30:24+00"},
    {"VT-0003", "task_creator_updated",
     R"({"type":"task_creator_updated","taskID":"VT-0003","creator":"carol","timestamp":"2025-03-01T09:30:25Z"})",
     nullptr, "2025-03-01 09:30:25+00"},
    {"VT-0003", "task_creator_updated",
     R"({"type":"task_creator_updated","taskID":"VT-0003","timestamp":"2025-03-01T09:30:26Z"})", nullptr,
     "2025-03-01 09:30:26+00"},
    {"VT-0003", "task_assignee_updated",
     R"({"type":"task_assignee_updated","taskID":"VT-0003","assignee":"dave \u00e9\u00e8","timestamp":"2025-03-01T09:30:27Z"})",
     nullptr, "2025-03-01 09:30:27+00"},
    {"VT-0003", "task_auto_executable_updated",
     R"({"type":"task_auto_executable_updated","taskID":"VT-0003","isAutoExecutable":false,"timestamp":"2025-03-01T09:30:28Z"})",
     nullptr, "2025-03-01 09:30:28+00"},
    // Numbers: integers up to and past what a double holds exactly, fractions, exponents, zeros.
    {"VT-0004", "task_state_updated",
     R"({"zero":0,"neg":-1,"fifteen":123456789012345,"sixteen":1234567890123456,"twenty":12345678901234567890,"twoTo53Plus1":9007199254740993,"negBig":-99999999999999999999,"half":1.5,"tenth":0.1,"negZero":-0.0,"kilo":1e3,"tiny":1E-7,"trailing":2.50,"huge":1.5e300,"exact":123.4500,"negFrac":-2.5e-5,"e23":100000000000000000000000,"pi":3.141592653589793238462643383279,"minInt64":-9223372036854775808,"maxUint64":18446744073709551615})",
     nullptr, "2025-03-02 00:00:00+00"},
    // Keys: the database orders them by length first; the answer by their bytes.
    {"VT-0004", "custom",
     R"({"b":1,"aa":2,"a":3,"ab":4,"B":5,"é":6,"z\"q":7,"line\nbreak":8,"":9,"_":10,"~":11,"Z":12,"ä":13,"\u0001":14,"a\\b":15,"日本":16})",
     kDeviceA, "2025-03-02 00:00:01+00"},
    // A key given twice keeps its last value.
    {"VT-0004", "custom", R"({"k":1,"k":2,"j":{"x":true,"x":false}})", nullptr, "2025-03-02 00:00:02+00"},
    // Nesting: objects in arrays in objects, empty containers, literals.
    {"VT-0004", "custom",
     R"({"outer":{"z":[1,{"y":[[],{}],"b":null,"a":[true,false,null]}],"a":{"c":{"b":{"a":{"deep":["x",{"k2":"v","k1":"w"}]}}}}},"empty":{},"list":[],"n":null})",
     nullptr, "2025-03-02 00:00:03+00"},
    // Scalar and array payloads.
    {"VT-0004", "custom", R"("just a \"string\" with \\ and \n")", nullptr, "2025-03-02 00:00:04+00"},
    {"VT-0004", "custom", R"(42)", nullptr, "2025-03-02 00:00:05+00"},
    {"VT-0004", "custom", R"(-3.25e2)", nullptr, "2025-03-02 00:00:06+00"},
    {"VT-0004", "custom", R"(null)", nullptr, "2025-03-02 00:00:07+00"},
    {"VT-0004", "custom", R"(true)", nullptr, "2025-03-02 00:00:08+00"},
    {"VT-0004", "custom", R"([{"b":2,"a":1},[3,"three"],"é",0.5])", nullptr, "2025-03-02 00:00:09+00"},
    {"VT-0004", "custom", R"({})", nullptr, "2025-03-02 00:00:10+00"},
    {"VT-0004", "custom", R"([])", nullptr, "2025-03-02 00:00:11+00"},
    // Odd columns: no task, a type that needs escapes, times before the epoch and with fractions.
    {nullptr, "import\"ed\\type\n", R"({"type":"imported"})", kDeviceB, "1969-12-31 23:59:59.5+00"},
    {nullptr, "ünïcödé", R"({"type":"x"})", nullptr, "1970-01-01 00:00:00+00"},
    {"weird \"id\"\t\u00e9", "task_queued", R"({"type":"task_queued","taskID":"weird"})", nullptr,
     "2099-12-31 23:59:59.999999+00"},
    {"", "", R"({"":""})", nullptr, "2000-02-29 12:00:00+00"},
};

// A member list longer than the short-object sort handles, in reverse byte order.
std::string manyMembers() {
  std::string text = "{";
  for (int i = 60; i >= 0; --i) {
    if (i != 60) text += ",";
    text += "\"key" + std::to_string(i) + "\":\"value " + std::to_string(i) + "\"";
  }
  return text + "}";
}

// A long text with special bytes far apart and at both ends of an eight-byte stride.
std::string longText() {
  std::string s;
  for (int i = 0; i < 2000; ++i) {
    s += "abcdefg";
    if (i % 97 == 0) s += "\\\"";
    if (i % 89 == 0) s += "\\n";
    if (i % 83 == 0) s += "ü";
    if (i % 79 == 0) s += "\\u0002";
  }
  return R"({"long":")" + s + R"(","after":1})";
}

class EventPageBytesPgTest : public testing::ApiPgFixture {
protected:
  static std::string quoted(const char* text) {
    if (!text) return "NULL";
    std::string out = "'";
    for (const char* p = text; *p; ++p) {
      if (*p == '\'') out += '\'';
      out += *p;
    }
    return out + "'";
  }

  void store(std::int64_t id, const StoredEvent& e) {
    exec("INSERT INTO events (id, task_id, event_type, payload, device_id, created_at) VALUES (" + std::to_string(id) +
         ", " + quoted(e.taskID) + ", " + quoted(e.type) + ", " + quoted(e.payload) + "::jsonb, " +
         (e.device ? quoted(e.device) + "::uuid" : std::string("NULL")) + ", " + quoted(e.createdAt) +
         "::timestamptz)");
  }

  void storeAll() {
    exec(std::string("INSERT INTO devices (id, name, token_hash) VALUES ('") + kDeviceA + "', 'a', 'golden-a'), ('" +
         kDeviceB + "', 'b', 'golden-b')");
    // Ids with gaps, as deleted or rolled-back appends leave them.
    std::int64_t id = 1;
    for (const auto& e : kEvents) {
      store(id, e);
      id += id % 5 == 0 ? 3 : 1;
    }
    const std::string many = manyMembers();
    const std::string text = longText();
    store(id++, StoredEvent{"VT-0005", "custom", many.c_str(), kDeviceA, "2025-03-03 00:00:00+00"});
    store(id++, StoredEvent{"VT-0005", "custom", text.c_str(), kDeviceA, "2025-03-03 00:00:01+00"});
  }

  // The pages a device would ask for: the whole feed at once, then in pages of several sizes,
  // from the start and from cursors between and past the ids.
  std::vector<std::string> targets() {
    std::vector<std::string> out = {"v1/events", "v1/events?after=0&limit=1000", "v1/events?since_id=3&limit=2",
                                    "v1/events?after=9999&limit=5"};
    for (int limit : {1, 7, 50}) {
      std::int64_t after = 0;
      for (int page = 0; page < 200; ++page) {
        std::string target = "v1/events?after=" + std::to_string(after) + "&limit=" + std::to_string(limit);
        out.push_back(target);
        auto response = get(target);
        boost::json::value answer = json(response);
        after = answer.at("nextCursor").as_int64();
        if (!answer.at("hasMore").as_bool()) break;
      }
    }
    return out;
  }
};

TEST_F(EventPageBytesPgTest, PagesAreWrittenByteForByteAsRecorded) {
  storeAll();
  std::string written;
  for (const std::string& target : targets()) {
    auto response = get(target);
    ASSERT_EQ(response.status, 200) << target << ": " << response.body;
    written += target + "\t" + response.body + "\n";
  }

  if (const char* rewrite = std::getenv("VORANTIDE_WRITE_GOLDEN"); rewrite && std::string(rewrite) == "1") {
    std::ofstream(kGoldenPath, std::ios::binary) << written;
    GTEST_SKIP() << "rewrote " << kGoldenPath;
  }
  std::ifstream in(kGoldenPath, std::ios::binary);
  ASSERT_TRUE(in) << "no recorded pages at " << kGoldenPath;
  std::stringstream recorded;
  recorded << in.rdbuf();
  // Line by line, so that a difference names its request.
  std::istringstream want(recorded.str());
  std::istringstream got(written);
  std::string wantLine;
  std::string gotLine;
  int lines = 0;
  while (std::getline(want, wantLine)) {
    ASSERT_TRUE(std::getline(got, gotLine)) << "missing: " << wantLine.substr(0, wantLine.find('\t'));
    EXPECT_EQ(gotLine, wantLine);
    ++lines;
  }
  EXPECT_FALSE(std::getline(got, gotLine)) << "more pages than recorded: " << gotLine.substr(0, 80);
  EXPECT_GT(lines, 50);
}

} // namespace
} // namespace vorantide::server
