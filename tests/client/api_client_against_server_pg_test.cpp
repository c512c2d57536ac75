// The API client against the real server binary and PostgreSQL: every answer the server gives a
// device decodes into the client's own records, and the calls move tasks as the routes promise.

#include "client/remote_client_error.h"
#include "client/remote_task.h"
#include "client/vorantide_api_client.h"

#include "platform/json/codec.h"
#include "platform/json/json_value.h"
#include "platform/time/timestamp.h"

#include "support/run_awaitable.h"
#include "support/http_test_client.h"
#include "support/server_process.h"
#include "support/test_database.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <utility>

using namespace vorantide::client;
using vorantide::platform::json::decode;
using vorantide::platform::json::JSONValue;
using vorantide::platform::time::Timestamp;
using vorantide::testing::runAwaitable;
using vorantide::testing::ServerProcess;
namespace time_ = vorantide::platform::time;

namespace vorantide::client {
// Failures show the records as JSON rather than as bytes.
static void PrintTo(const RemoteTask& v, std::ostream* out) { *out << platform::json::encode(v); }
static void PrintTo(const RemoteTaskLink& v, std::ostream* out) { *out << platform::json::encode(v); }
static void PrintTo(const EventPageResponse& v, std::ostream* out) { *out << platform::json::encode(v); }
} // namespace vorantide::client

namespace {

const char* kAdminToken = "client-e2e-admin-token";

RemoteTask taskFrom(boost::asio::awaitable<std::string> call) {
  return decode<RemoteTask>(runAwaitable(std::move(call)));
}

const RemoteTask* findTask(const std::vector<RemoteTask>& tasks, const std::string& id) {
  for (const RemoteTask& t : tasks) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

class APIClientAgainstServerPgTest : public vorantide::testing::PgTest {
protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    port_ = vorantide::testing::freeLoopbackPort();
    server_ =
        std::make_unique<ServerProcess>(VORANTIDE_SERVER_BINARY, ServerProcess::Environment{
                                                                     {"DATABASE_URL", db().url()},
                                                                     {"VORANTIDE_ADMIN_TOKEN", kAdminToken},
                                                                     {"WECHAT_APPID", "wx-client-e2e"},
                                                                     {"WECHAT_SECRET", "wx-client-e2e-secret"},
                                                                     {"VORANTIDE_SERVER_PORT", std::to_string(port_)},
                                                                 });
    ASSERT_TRUE(server_->waitUntilHealthy(port_)) << server_->output() << server_->errors();

    // Devices that cannot log in through WeChat are made by the administrator.
    std::string body = R"({"name":"desk agent"})";
    vorantide::testing::HttpTestClient admin(port_);
    vorantide::testing::RawResponse created =
        admin.request("POST /v1/admin/devices HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                      "Authorization: Bearer " +
                      std::string(kAdminToken) +
                      "\r\nContent-Type: application/json\r\n"
                      "Content-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_EQ(created.status, 200) << created.body;
    JSONValue device = decode<JSONValue>(created.body);
    ASSERT_TRUE(device.find("id") && device.find("token")) << created.body;
    deviceID_ = device.find("id")->asString();
    deviceToken_ = device.find("token")->asString();
  }

  // A client as a program would make it: the default session (no proxy variables) and a base
  // URL with a trailing "/".
  VorantideAPIClient client(std::string token) const {
    RemoteConfig config{"http://127.0.0.1:" + std::to_string(port_) + "/", std::move(token)};
    return VorantideAPIClient(std::move(config), VorantideAPIClient::defaultURLSession({}));
  }

  std::uint16_t port_ = 0;
  std::unique_ptr<ServerProcess> server_;
  std::string deviceID_;
  std::string deviceToken_;
};

TEST_F(APIClientAgainstServerPgTest, TaskCallsSnapshotAndEventFeedDecodeWhatTheServerSends) {
  VorantideAPIClient api = client(deviceToken_);
  // The server writes whole seconds.
  const Timestamp before = time_::floorToSecond(time_::now());

  // Every argument given comes back in the task; nothing is added or lost on the way.
  RemoteTask notes = taskFrom(api.addTask({.title = "Write the release notes",
                                           .body = "List every change since 1.2",
                                           .source = "desk-agent",
                                           .project = "docs",
                                           .originalBody = "notes as dictated",
                                           .taskType = "task",
                                           .priority = "1",
                                           .isAutoExecutable = true,
                                           .executionSource = "ai_recommended"}));
  EXPECT_TRUE(notes.id.starts_with("VT-")) << notes.id;
  EXPECT_EQ(notes, (RemoteTask{notes.id, "Write the release notes", "List every change since 1.2", "notes as dictated",
                               "captured", "1", "docs", "desk-agent", "task", true, "ai_recommended", notes.createdAt,
                               notes.createdAt, std::nullopt}));
  EXPECT_GE(notes.createdAt, before);
  // What the client leaves out the server fills in; the absent execution source decodes as none.
  RemoteTask crash = taskFrom(
      api.addTask({.title = "App crashes on start", .body = "报错 after the update", .source = "mini-program"}));
  EXPECT_EQ(crash, (RemoteTask{crash.id, "App crashes on start", "报错 after the update", "报错 after the update",
                               "captured", "2", "default", "mini-program", "bug", false, std::nullopt, crash.createdAt,
                               crash.createdAt, std::nullopt}));
  EXPECT_NE(crash.id, notes.id);

  EXPECT_EQ(taskFrom(api.showTask(notes.id)), notes);
  EXPECT_EQ(decode<std::vector<RemoteTask>>(runAwaitable(api.listTasks({}, {}, "release NOTES"))),
            std::vector<RemoteTask>{notes});

  // A patch changes exactly the fields it carries; the original words stay.
  RemoteTask patched = taskFrom(api.patchTask(notes.id, "List every change since 1.1", "web", "0"));
  RemoteTask expected = notes;
  expected.body = "List every change since 1.1";
  expected.project = "web";
  expected.priority = "0";
  expected.updatedAt = patched.updatedAt;
  EXPECT_EQ(patched, expected);
  EXPECT_GE(patched.updatedAt, notes.updatedAt);
  EXPECT_EQ(taskFrom(api.patchTask(notes.id, {}, {}, {})), patched);

  // Through its states to done: each answer is the same task with only its state and clocks moved.
  struct Move {
    std::function<boost::asio::awaitable<std::string>()> call;
    const char* state;
  };
  const std::string id = notes.id;
  const Move moves[] = {
      {[&] { return api.setTaskState(id, "queued"); }, "queued"},
      {[&] { return api.startTask(id); }, "running"},
      {[&] {
         return api.submitTask(id, "Draft the notes, then ask for review", {"NOTES.md", "docs/CHANGES.md"});
       },
       "waitingForConfirmation"},
      {[&] { return api.doneTask(id, "Published"); }, "done"},
  };
  RemoteTask current = patched;
  for (const Move& move : moves) {
    SCOPED_TRACE(move.state);
    RemoteTask moved = taskFrom(move.call());
    expected = current;
    expected.state = move.state;
    expected.updatedAt = moved.updatedAt;
    expected.doneAt = moved.doneAt;
    EXPECT_EQ(moved, expected);
    EXPECT_GE(moved.updatedAt, current.updatedAt);
    if (std::string(move.state) == "done") {
      EXPECT_EQ(moved.doneAt, moved.updatedAt);
    } else {
      EXPECT_EQ(moved.doneAt, std::nullopt);
    }
    current = moved;
  }
  const RemoteTask done = current;
  EXPECT_EQ(taskFrom(api.showTask(id)), done);

  // A link shows in the snapshot in the blocked-by direction and goes again with the unlink.
  RemoteTask linked = taskFrom(api.linkTask(crash.id, "blockedBy", notes.id));
  EXPECT_EQ(linked.id, crash.id);
  EXPECT_EQ(linked.state, "captured");
  SyncBootstrapResponse withLink = runAwaitable(api.bootstrapSync());
  ASSERT_EQ(withLink.taskLinks.size(), 1u);
  const RemoteTaskLink& link = withLink.taskLinks.front();
  EXPECT_EQ(link, (RemoteTaskLink{crash.id, "blockedBy", notes.id, link.createdAt}));
  EXPECT_GE(link.createdAt, done.updatedAt);
  EXPECT_LE(link.createdAt, withLink.serverTime);

  RemoteTask unlinked = taskFrom(api.unlinkTask(crash.id, "blockedBy", notes.id));
  EXPECT_EQ(unlinked.id, crash.id);
  SyncBootstrapResponse snapshot = runAwaitable(api.bootstrapSync());
  EXPECT_TRUE(snapshot.taskLinks.empty());

  // The snapshot names the asking device and holds each task as its last answer showed it.
  EXPECT_EQ(snapshot.schemaVersion, 1);
  EXPECT_EQ(snapshot.deviceID, deviceID_);
  EXPECT_FALSE(snapshot.serverID.empty());
  EXPECT_EQ(snapshot.serverID, withLink.serverID);
  EXPECT_GT(snapshot.highWatermarkEventID, withLink.highWatermarkEventID);
  EXPECT_GE(snapshot.serverTime, withLink.serverTime);
  ASSERT_TRUE(findTask(snapshot.tasks, notes.id) && findTask(snapshot.tasks, crash.id));
  EXPECT_EQ(*findTask(snapshot.tasks, notes.id), done);
  EXPECT_EQ(*findTask(snapshot.tasks, crash.id), unlinked);

  // The whole feed in small pages, up to the snapshot's watermark and no further.
  std::vector<RemoteEventEnvelope> events;
  std::int64_t cursor = 0;
  int pages = 0;
  for (bool more = true; more;) {
    ASSERT_LT(++pages, 100) << "the feed never ends";
    EventPageResponse page = runAwaitable(api.listEventPage(cursor, 4));
    EXPECT_EQ(page.schemaVersion, 1);
    EXPECT_LE(page.events.size(), 4u);
    EXPECT_EQ(page.highWatermarkEventID, snapshot.highWatermarkEventID);
    for (const RemoteEventEnvelope& e : page.events) {
      EXPECT_GT(e.id, events.empty() ? cursor : events.back().id);
      events.push_back(e);
    }
    EXPECT_EQ(page.nextCursor, page.events.empty() ? cursor : page.events.back().id);
    cursor = page.nextCursor;
    more = page.hasMore;
  }
  EXPECT_GT(pages, 1);
  EXPECT_EQ(cursor, snapshot.highWatermarkEventID);
  EventPageResponse pastTheEnd = runAwaitable(api.listEventPage(cursor, 4));
  EXPECT_EQ(pastTheEnd, (EventPageResponse{1, {}, cursor, cursor, false}));

  // Every change above is one event, by this device, in the order it happened.
  using Seen = std::pair<std::string, std::string>; // task id, event type
  std::vector<Seen> seen;
  std::vector<const RemoteEventEnvelope*> ours;
  for (const RemoteEventEnvelope& e : events) {
    if (e.taskID != notes.id && e.taskID != crash.id) continue;
    seen.push_back({*e.taskID, e.type});
    ours.push_back(&e);
  }
  const std::vector<Seen> expectedEvents = {
      {notes.id, "task_created"},
      {crash.id, "task_created"},
      {notes.id, "task_body_updated"},
      {notes.id, "task_project_updated"},
      {notes.id, "task_priority_updated"},
      {notes.id, "task_state_updated"},
      {notes.id, "task_queued"},
      {notes.id, "task_started"},
      {notes.id, "task_waiting_for_confirmation"},
      {notes.id, "task_completed"},
      {crash.id, "task_linked"},
      {crash.id, "task_unlinked"},
  };
  ASSERT_EQ(seen, expectedEvents);
  for (const RemoteEventEnvelope* e : ours) {
    SCOPED_TRACE(e->type);
    EXPECT_EQ(e->deviceID, deviceID_);
    EXPECT_GE(e->createdAt, before);
    EXPECT_LE(e->createdAt, snapshot.serverTime);
    ASSERT_TRUE(e->payload.isObject());
    EXPECT_EQ(e->payload.find("type") ? *e->payload.find("type") : JSONValue(), JSONValue(e->type));
    EXPECT_EQ(e->payload.find("taskID") ? *e->payload.find("taskID") : JSONValue(), JSONValue(*e->taskID));
  }

  // The payload is the event's own JSON form, carrying what the call sent.
  struct PayloadField {
    std::size_t event;
    const char* key;
    JSONValue value;
  };
  const PayloadField fields[] = {
      {0, "originalBody", "notes as dictated"},
      {0, "executionSource", "ai_recommended"},
      {2, "body", "List every change since 1.1"},
      {8, "changes", JSONValue::array({"NOTES.md", "docs/CHANGES.md"})},
      {9, "outcome", "Published"},
      {10, "relation", "blockedBy"},
      {11, "linkedTaskID", notes.id},
  };
  for (const PayloadField& f : fields) {
    const JSONValue* value = ours[f.event]->payload.find(f.key);
    ASSERT_NE(value, nullptr) << ours[f.event]->type << " has no " << f.key;
    EXPECT_EQ(*value, f.value) << ours[f.event]->type << "." << f.key;
  }
}

TEST_F(APIClientAgainstServerPgTest, RefusalsReachTheCallerWithTheServersStatusAndBody) {
  VorantideAPIClient api = client(deviceToken_);
  VorantideAPIClient stranger = client("not-a-device-token");
  struct Case {
    const char* what;
    std::function<void()> call;
    int status;
    std::optional<JSONValue> body; // none: an empty body
  };
  auto error = [](const char* message) {
    return JSONValue::object({{"error", JSONValue::object({{"message", message}})}});
  };
  const Case cases[] = {
      {"unknown token", [&] { runAwaitable(stranger.showTask("VT-0001")); }, 401,
       JSONValue::object({{"error", "Invalid or unknown token"}})},
      {"unknown state", [&] { runAwaitable(api.setTaskState("VT-0001", "Running")); }, 400, error("Invalid state")},
      {"unknown relation", [&] { runAwaitable(api.linkTask("VT-0002", "depends", "VT-0001")); }, 400,
       error("Invalid relation")},
      {"negative cursor", [&] { runAwaitable(api.listEventPage(-1, 10)); }, 400, error("Invalid event cursor")},
      {"page too large", [&] { runAwaitable(api.listEventPage(0, 1001)); }, 400,
       error("Event limit must be between 1 and 1000")},
      // A missing task is a failure of the store: a plain 500 that tells nothing.
      {"missing task", [&] { runAwaitable(api.showTask("VT-9999")); }, 500, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.call();
      ADD_FAILURE() << "no failure";
    } catch (const RemoteClientError& e) {
      EXPECT_EQ(e.statusCode(), c.status);
      if (c.body) {
        EXPECT_EQ(decode<JSONValue>(e.body()), *c.body) << e.body();
      } else {
        EXPECT_EQ(e.body(), "");
      }
      EXPECT_EQ(std::string(e.what()),
                "Remote API request failed with status " + std::to_string(c.status) + ": " + e.body());
    }
  }
}

} // namespace
