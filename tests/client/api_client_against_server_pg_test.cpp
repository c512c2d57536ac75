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
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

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

// The feed from `from` on, read in pages of 4 up to `watermark` and no further, each page checked
// as it comes.
std::vector<RemoteEventEnvelope> feedInPages(const VorantideAPIClient& api, std::int64_t from, std::int64_t watermark) {
  std::vector<RemoteEventEnvelope> events;
  std::int64_t cursor = from;
  int pages = 0;
  for (bool more = true; more; ++pages) {
    if (pages == 100) {
      ADD_FAILURE() << "the feed never ends";
      break;
    }
    EventPageResponse page = runAwaitable(api.listEventPage(cursor, 4));
    EXPECT_EQ(page.schemaVersion, 1);
    EXPECT_LE(page.events.size(), 4u);
    EXPECT_EQ(page.highWatermarkEventID, watermark);
    for (const RemoteEventEnvelope& e : page.events) {
      EXPECT_GT(e.id, events.empty() ? cursor : events.back().id);
      events.push_back(e);
    }
    EXPECT_EQ(page.nextCursor, page.events.empty() ? cursor : page.events.back().id);
    cursor = page.nextCursor;
    more = page.hasMore;
  }
  EXPECT_GT(pages, 1);
  EXPECT_EQ(cursor, watermark);
  EventPageResponse pastTheEnd = runAwaitable(api.listEventPage(cursor, 4));
  EXPECT_EQ(pastTheEnd, (EventPageResponse{1, {}, cursor, cursor, false}));
  return events;
}

// One call of a device and what it does. The task it answers is task `task` as last answered,
// changed by `change` and carrying the clocks the server moved (no change: the very same task,
// clocks included). It appends `events` in this order, the first one carrying `payload` in its
// JSON form (and naming task `linkedTask` as the linked one), and leaves the snapshot with the link
// between the two tasks exactly when `linked`.
struct Step {
  const char* what;
  std::function<boost::asio::awaitable<std::string>()> call;
  std::size_t task;
  std::function<void(RemoteTask&)> change;
  std::vector<std::string> events;
  std::vector<std::pair<std::string, JSONValue>> payload;
  bool linked = false;
  std::optional<std::size_t> linkedTask;
};

TEST_F(APIClientAgainstServerPgTest, TaskCallsSnapshotAndEventFeedDecodeWhatTheServerSends) {
  VorantideAPIClient api = client(deviceToken_);
  // The server writes whole seconds.
  const Timestamp before = time_::floorToSecond(time_::now());
  enum : std::size_t { notes, crash };
  std::string ids[2]; // from the creations' answers
  auto created = [](RemoteTask task) { return [task](RemoteTask& t) { t = task; }; };
  auto state = [](const char* name) { return [name](RemoteTask& t) { t.state = name; }; };

  const Step steps[] = {
      // Every argument given comes back in the task; nothing is added or lost on the way.
      {"create with every argument",
       [&] {
         VorantideAPIClient::AddTaskRequest request{.title = "Write the release notes",
                                                    .body = "List every change since 1.2",
                                                    .source = "desk-agent",
                                                    .project = "docs",
                                                    .originalBody = "notes as dictated",
                                                    .taskType = "task",
                                                    .priority = "1",
                                                    .isAutoExecutable = true,
                                                    .executionSource = "ai_recommended"};
         return api.addTask(request);
       },
       notes,
       created({"",
                "Write the release notes",
                "List every change since 1.2",
                "notes as dictated",
                "captured",
                "1",
                "docs",
                "desk-agent",
                "task",
                true,
                "ai_recommended",
                {},
                {},
                std::nullopt}),
       {"task_created"},
       {{"originalBody", "notes as dictated"}, {"executionSource", "ai_recommended"}}},
      // What the client leaves out the server fills in; the absent execution source decodes as none.
      {"create with the fewest arguments",
       [&] {
         VorantideAPIClient::AddTaskRequest request{.title = "App crashes on start",
                                                    .body = "报错 after the update",
                                                    .source = "mini-program"};
         return api.addTask(request);
       },
       crash,
       created({"",
                "App crashes on start",
                "报错 after the update",
                "报错 after the update",
                "captured",
                "2",
                "default",
                "mini-program",
                "bug",
                false,
                std::nullopt,
                {},
                {},
                std::nullopt}),
       {"task_created"},
       {{"originalBody", "报错 after the update"}}},
      {"show", [&] { return api.showTask(ids[notes]); }, notes, {}, {}, {}},
      // A patch changes exactly the fields it carries, one event each; the original words stay.
      {"patch three fields",
       [&] { return api.patchTask(ids[notes], "List every change since 1.1", "web", "0"); },
       notes,
       [](RemoteTask& t) {
         t.body = "List every change since 1.1";
         t.project = "web";
         t.priority = "0";
       },
       {"task_body_updated", "task_project_updated", "task_priority_updated"},
       {{"body", "List every change since 1.1"}}},
      {"patch nothing", [&] { return api.patchTask(ids[notes], {}, {}, {}); }, notes, {}, {}, {}},
      // Through its states to done: only the state and the clocks move.
      {"set state",
       [&] { return api.setTaskState(ids[notes], "queued"); },
       notes,
       state("queued"),
       {"task_state_updated"},
       {{"state", "queued"}}},
      {"start",
       [&] { return api.startTask(ids[notes]); },
       notes,
       state("running"),
       {"task_queued", "task_started"},
       {}},
      {"submit",
       [&] {
         return api.submitTask(ids[notes], "Draft the notes, then ask for review", {"NOTES.md", "docs/CHANGES.md"});
       },
       notes,
       state("waitingForConfirmation"),
       {"task_waiting_for_confirmation"},
       {{"changes", JSONValue::array({"NOTES.md", "docs/CHANGES.md"})}}},
      {"done",
       [&] { return api.doneTask(ids[notes], "Published"); },
       notes,
       state("done"),
       {"task_completed"},
       {{"outcome", "Published"}}},
      {"show done", [&] { return api.showTask(ids[notes]); }, notes, {}, {}, {}},
      // A link shows in the snapshot in the blocked-by direction and goes again with the unlink; the
      // task answered is unchanged.
      {"link",
       [&] { return api.linkTask(ids[crash], "blockedBy", ids[notes]); },
       crash,
       {},
       {"task_linked"},
       {{"relation", "blockedBy"}},
       true,
       notes},
      {"unlink",
       [&] { return api.unlinkTask(ids[crash], "blockedBy", ids[notes]); },
       crash,
       {},
       {"task_unlinked"},
       {{"relation", "blockedBy"}},
       false,
       notes},
  };

  std::vector<RemoteTask> tasks(2); // each as last answered
  SyncBootstrapResponse snapshot = runAwaitable(api.bootstrapSync());
  const std::int64_t start = snapshot.highWatermarkEventID;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    RemoteTask answered = taskFrom(step.call());
    RemoteTask expected = tasks[step.task];
    if (step.change) {
      step.change(expected);
      const bool creation = expected.id.empty();
      if (creation) {
        ids[step.task] = answered.id;
        expected.id = answered.id;
        expected.createdAt = answered.createdAt;
        EXPECT_GE(answered.createdAt, before);
        EXPECT_EQ(answered.updatedAt, answered.createdAt);
      }
      EXPECT_GE(answered.updatedAt, tasks[step.task].updatedAt);
      expected.updatedAt = answered.updatedAt;
      if (expected.state == "done") expected.doneAt = answered.updatedAt;
    }
    EXPECT_EQ(answered, expected);
    tasks[step.task] = answered;

    // The snapshot names the asking device and holds each task as its last answer showed it.
    SyncBootstrapResponse next = runAwaitable(api.bootstrapSync());
    EXPECT_EQ(next.schemaVersion, 1);
    EXPECT_EQ(next.deviceID, deviceID_);
    EXPECT_FALSE(next.serverID.empty());
    EXPECT_EQ(next.serverID, snapshot.serverID);
    EXPECT_EQ(next.highWatermarkEventID, snapshot.highWatermarkEventID + static_cast<std::int64_t>(step.events.size()));
    EXPECT_GE(next.serverTime, snapshot.serverTime);
    for (std::size_t t : {notes, crash}) {
      if (ids[t].empty()) continue;
      const RemoteTask* held = findTask(next.tasks, ids[t]);
      ASSERT_TRUE(held) << ids[t];
      EXPECT_EQ(*held, tasks[t]);
    }
    if (step.linked) {
      ASSERT_EQ(next.taskLinks.size(), 1u);
      const RemoteTaskLink& link = next.taskLinks.front();
      EXPECT_EQ(link, (RemoteTaskLink{ids[crash], "blockedBy", ids[notes], link.createdAt}));
      EXPECT_GE(link.createdAt, tasks[notes].updatedAt);
      EXPECT_LE(link.createdAt, next.serverTime);
    } else {
      EXPECT_TRUE(next.taskLinks.empty());
    }
    snapshot = std::move(next);
  }
  EXPECT_EQ(decode<std::vector<RemoteTask>>(runAwaitable(api.listTasks({}, {}, "release NOTES"))),
            std::vector<RemoteTask>{tasks[notes]});

  // The feed of it all in small pages, up to the snapshot's watermark and no further.
  std::vector<RemoteEventEnvelope> events = feedInPages(api, start, snapshot.highWatermarkEventID);

  // Every change above is its step's events, by this device, in the order it happened, each
  // payload the event's own JSON form carrying what the call sent.
  std::size_t next = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    for (std::size_t i = 0; i < step.events.size(); ++i, ++next) {
      ASSERT_LT(next, events.size());
      const RemoteEventEnvelope& e = events[next];
      EXPECT_EQ(e.type, step.events[i]);
      EXPECT_EQ(e.taskID, ids[step.task]);
      EXPECT_EQ(e.deviceID, deviceID_);
      EXPECT_GE(e.createdAt, before);
      EXPECT_LE(e.createdAt, snapshot.serverTime);
      ASSERT_TRUE(e.payload.isObject());
      EXPECT_EQ(e.payload.find("type") ? *e.payload.find("type") : JSONValue(), JSONValue(e.type));
      EXPECT_EQ(e.payload.find("taskID") ? *e.payload.find("taskID") : JSONValue(), JSONValue(ids[step.task]));
      if (i != 0) continue;
      if (step.linkedTask) {
        const JSONValue* linked = e.payload.find("linkedTaskID");
        EXPECT_EQ(linked ? *linked : JSONValue(), JSONValue(ids[*step.linkedTask]));
      }
      for (const auto& [key, value] : step.payload) {
        const JSONValue* found = e.payload.find(key);
        ASSERT_NE(found, nullptr) << e.type << " has no " << key;
        EXPECT_EQ(*found, value) << e.type << "." << key;
      }
    }
  }
  EXPECT_EQ(next, events.size());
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
