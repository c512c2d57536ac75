// The task routes over HTTP, as the server assembles them, against PostgreSQL: the order in which
// a request is judged, what creation fills in, listing and reading, the change routes and links.

#include "server/routes/api_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorantide::server {
namespace {

using testing::RawResponse;

// The JSON of an HTTP error with a message.
std::string httpError(const std::string& message) { return R"({"error":{"message":")" + message + R"("}})"; }
// The JSON of a device-authentication refusal.
std::string authError(const std::string& message) { return R"({"error":")" + message + R"("})"; }

class TaskRoutesPgTest : public testing::ApiPgFixture {
protected:
  // A plain 500: no body, no content type, as a device sees every task store failure.
  static void expectPlain500(const RawResponse& response) {
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(response.header("Content-Length"), "0");
    EXPECT_FALSE(response.hasHeader("Content-Type"));
  }

  // The answer's JSON without the keys that hold times of the moment.
  static boost::json::object withoutTimes(const RawResponse& response) {
    boost::json::object task = json(response).as_object();
    task.erase("createdAt");
    task.erase("updatedAt");
    return task;
  }

  // The types of the stored events of a task, oldest first.
  std::string eventTypes(const std::string& taskID) {
    return scalar("SELECT COALESCE(string_agg(event_type, ',' ORDER BY id), '') FROM events WHERE task_id = '" +
                  taskID + "'");
  }
  boost::json::value lastPayload(const std::string& taskID) {
    return json(scalar("SELECT payload::text FROM events WHERE task_id = '" + taskID + "' ORDER BY id DESC LIMIT 1"));
  }
};

TEST_F(TaskRoutesPgTest, TheFirstFailingStepDecidesAndNothingIsStored) {
  std::string id = createTask("target");
  std::string other = createTask("other");
  int events = eventCount();
  std::string huge(2 * 1024 * 1024 + 1, ' ');
  struct Case {
    const char* what;
    std::string method;
    std::string target;
    std::optional<std::string> body;
    std::optional<std::string> authorization; // "" stands for the fixture's device
    int status;
    std::string answer; // JSON, or "" for a check of the status alone
  };
  const std::string own = "";
  const std::vector<Case> cases{
      {"no token, body not JSON", "POST", "v1/tasks", "not json", std::nullopt, 401,
       authError("Missing authentication token")},
      {"unknown token, bad id and body", "PATCH", "v1/tasks/VT-00%4", "{", "Bearer nope", 401,
       authError("Invalid or unknown token")},
      {"no token, body too large", "POST", "v1/tasks", huge, std::nullopt, 401,
       authError("Missing authentication token")},
      {"bad id encoding beats a bad body", "PATCH", "v1/tasks/VT-00%4", "not json", own, 400,
       httpError("Invalid URL encoding in task ID")},
      {"id not UTF-8 beats a bad state", "POST", "v1/tasks/%FF/state", R"({"state":"Running"})", own, 400,
       httpError("Invalid URL encoding in task ID")},
      {"body decoding beats the route's check", "POST", "v1/tasks/" + id + "/state", R"({"reason":"x"})", own, 400,
       httpError("Coding key `state` not found.")},
      {"the route's own check", "POST", "v1/tasks/" + id + "/state", R"({"state":"Running"})", own, 400,
       httpError("Invalid state")},
      {"relation checked after the body", "POST", "v1/tasks/" + id + "/links",
       R"({"relation":"blockedby","linkedTaskID":")" + other + R"("})", own, 400, httpError("Invalid relation")},
      {"task id before linked id", "DELETE", "v1/tasks/VT-00%4/links/%FF", std::nullopt, own, 400,
       httpError("Invalid URL encoding in task ID")},
      {"linked id before relation", "DELETE", "v1/tasks/" + id + "/links/VT-000%4?relation=nope", std::nullopt, own,
       400, httpError("Invalid URL encoding in linked task ID")},
      {"cursor before limit", "GET", "v1/events?after=x&limit=0", std::nullopt, own, 400,
       httpError("Invalid event cursor")},
      {"body too large with a valid token", "POST", "v1/tasks", huge, own, 413, ""},
      {"too large on a change route", "POST", "v1/tasks/" + id + "/done", huge, own, 413, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<std::string> authorization = c.authorization;
    if (authorization && authorization->empty()) authorization = bearer();
    RawResponse response = request(c.method, c.target, c.body, authorization);
    EXPECT_EQ(response.status, c.status) << response.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(json(response), json(c.answer)) << response.body;
    }
    // A device-authentication refusal is the one JSON answer sent without a content type.
    if (c.status == 401) {
      EXPECT_FALSE(response.hasHeader("Content-Type"));
    } else {
      EXPECT_EQ(response.header("Content-Type"), "application/json; charset=utf-8");
      // 400 and 413 alike are errors with a message, never a bare status.
      EXPECT_NE(errorMessage(response), "") << response.body;
    }
    EXPECT_EQ(response.header("Server"), "VorantideServer");
  }
  EXPECT_EQ(eventCount(), events);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 2);
}

TEST_F(TaskRoutesPgTest, BearerTokenIsReadFromTheHeaderExactly) {
  NewDevice disabled = newDevice("old phone");
  db().exec("UPDATE devices SET enabled = FALSE WHERE id = '" + disabled.id + "'");
  struct Case {
    const char* what;
    std::string header; // a whole field line, or "" for none
    int status;
    std::string answer;
  };
  const std::vector<Case> cases{
      {"no field", "", 401, authError("Missing authentication token")},
      {"field name in lower case", "authorization: Bearer " + token(), 200, ""},
      {"field name in capitals", "AUTHORIZATION: Bearer " + token(), 200, ""},
      {"scheme in lower case", "Authorization: bearer " + token(), 401, authError("Missing authentication token")},
      {"another scheme", "Authorization: Token " + token(), 401, authError("Missing authentication token")},
      {"scheme without blank", "Authorization: Bearer", 401, authError("Missing authentication token")},
      {"exactly \"Bearer \"", "Authorization: Bearer ", 401, authError("Missing authentication token")},
      {"two blanks", "Authorization: Bearer  " + token(), 401, authError("Invalid or unknown token")},
      {"unknown token", "Authorization: Bearer x" + token(), 401, authError("Invalid or unknown token")},
      {"disabled device", "Authorization: Bearer " + disabled.token, 401, authError("Device has been disabled")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Written by hand: a field's value keeps its trailing blank only when nothing else trims it.
    std::string line = c.header.empty() ? "" : c.header + "\r\n";
    RawResponse response = request("GET", "v1/tasks", std::nullopt, std::nullopt, line);
    EXPECT_EQ(response.status, c.status) << response.body;
    if (c.status == 200) {
      EXPECT_EQ(json(response), json("[]"));
    } else {
      EXPECT_EQ(json(response), json(c.answer));
    }
  }
  // A request refused after authentication still records the device's sighting.
  db().exec("UPDATE devices SET last_seen_at = NULL");
  EXPECT_EQ(post("v1/tasks", "{}").status, 400);
  EXPECT_EQ(count("SELECT COUNT(*) FROM devices WHERE last_seen_at IS NOT NULL"), 1);
}

TEST_F(TaskRoutesPgTest, CreationFillsInWhatTheRequestLeftOut) {
  RawResponse minimal = post("v1/tasks", R"({"title":"Write docs","body":"for the API","source":"cli"})");
  EXPECT_EQ(minimal.status, 201);
  EXPECT_EQ(minimal.reason, "Created");
  EXPECT_EQ(minimal.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(minimal.hasHeader("Location"));
  EXPECT_EQ(withoutTimes(minimal), json(R"({"id":"VT-0001","title":"Write docs","body":"for the API",
      "originalBody":"for the API","state":"captured","priority":"2","project":"default","source":"cli",
      "taskType":"task","isAutoExecutable":false})"));
  boost::json::object task = json(minimal).as_object();
  EXPECT_EQ(task.at("createdAt"), task.at("updatedAt"));
  // The event carries the filled-in values, the priority as a number, and the caller's device.
  EXPECT_EQ(eventTypes("VT-0001"), "task_created");
  boost::json::object payload = lastPayload("VT-0001").as_object();
  EXPECT_EQ(payload.at("priority"), boost::json::value(2));
  EXPECT_EQ(payload.at("originalBody"), "for the API");
  EXPECT_EQ(payload.at("project"), "default");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events e JOIN devices d ON d.id = e.device_id WHERE d.name = 'phone'"), "1");

  struct Case {
    std::string fields; // added to a title and body that read like a plain task
    const char* key;
    std::optional<std::string> expected; // none: the key is absent
  };
  const std::vector<Case> cases{
      {R"("priority":"0")", "priority", "0"},
      {R"("priority":"1")", "priority", "1"},
      {R"("priority":"+3")", "priority", "3"},
      {R"("priority":"03")", "priority", "3"},
      {R"("priority":"-0")", "priority", "0"},
      {R"("priority":"4")", "priority", "2"},
      {R"("priority":"-1")", "priority", "2"},
      {R"("priority":"p1")", "priority", "2"},
      {R"("priority":" 1")", "priority", "2"},
      {R"("priority":"1.0")", "priority", "2"},
      {R"("priority":"")", "priority", "2"},
      {R"("priority":"99999999999999999999")", "priority", "2"},
      {R"("priority":null)", "priority", "2"},
      {R"("taskType":"bug")", "taskType", "bug"},
      {R"("taskType":"Bug")", "taskType", "task"},
      {R"("taskType":"Bug","title":"fix the crash")", "taskType", "bug"},
      {R"("taskType":"feature","title":"fix the crash")", "taskType", "bug"},
      {R"("taskType":"task","title":"fix the crash")", "taskType", "task"},
      {R"("executionSource":"ai_confirmed")", "executionSource", "ai_confirmed"},
      {R"("executionSource":"manual")", "executionSource", "manual"},
      {R"("executionSource":"aiConfirmed")", "executionSource", std::nullopt},
      {R"("executionSource":"AI_CONFIRMED")", "executionSource", std::nullopt},
      {R"("project":"")", "project", ""},
      {R"("project":null)", "project", "default"},
      {R"("project":"web")", "project", "web"},
      {R"("originalBody":"")", "originalBody", ""},
      {R"("originalBody":null)", "originalBody", "plain words"},
      {R"("originalBody":"first draft")", "originalBody", "first draft"},
      {R"("creator":"","assignee":"Li")", "creator", ""},
      {R"("creator":"","assignee":"Li")", "assignee", "Li"},
      {R"("creator":null)", "creator", std::nullopt},
      {R"("title":"  spaced  ")", "title", "  spaced  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    std::string body = c.fields.find("\"title\"") == std::string::npos ? R"("title":"plain words",)" : "";
    RawResponse response = post("v1/tasks", "{" + body + R"("body":"plain words","source":"s",)" + c.fields + "}");
    ASSERT_EQ(response.status, 201) << response.body;
    boost::json::object created = json(response).as_object();
    if (c.expected) {
      ASSERT_TRUE(created.contains(c.key));
      EXPECT_EQ(created.at(c.key), boost::json::value(*c.expected));
    } else {
      EXPECT_FALSE(created.contains(c.key));
    }
  }
  // The flag and the inference from the body.
  RawResponse flagged =
      post("v1/tasks", R"({"title":"t","body":"报错 when saving","source":"s","isAutoExecutable":true})");
  EXPECT_EQ(json(flagged).at("isAutoExecutable"), true);
  EXPECT_EQ(json(flagged).at("taskType"), "bug");
}

TEST_F(TaskRoutesPgTest, CreationBodiesThatDoNotDecode) {
  struct Case {
    std::string body;
    std::string messageStart;
  };
  const std::vector<Case> cases{
      {R"({"title":5,"body":"b","source":"s"})", "Type mismatch for `title` key, expected `"},
      {R"({"title":"t","body":"b"})", "Coding key `source` not found."},
      {R"({"title":null,"body":"b","source":"s"})", "Value not found for `title` key."},
      {R"({"title":"t","body":"b","source":"s","priority":3})", "Type mismatch for `priority` key, expected `"},
      {R"({"title":"t","body":"b","source":"s","isAutoExecutable":"yes"})",
       "Type mismatch for `isAutoExecutable` key, expected `"},
      {"", "The given data was not valid input: "},
      {"[1]", "Type mismatch for"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    RawResponse response = post("v1/tasks", c.body);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(errorMessage(response).rfind(c.messageStart, 0), 0u) << response.body;
  }
  EXPECT_EQ(eventCount(), 0);
}

TEST_F(TaskRoutesPgTest, ListingFiltersAndOrder) {
  std::string a = createTask("Alpha", R"("project":"web","body":"the Needle here")");
  std::string b = createTask("Beta", R"("project":"")");
  std::string c = createTask("Gamma", R"("project":"web")");
  std::string d = createTask("Delta", R"("originalBody":"a NEEDLE once")");
  ASSERT_EQ(post("v1/tasks/" + c + "/done", R"({"outcome":"ok"})").status, 200);
  // Creation times are a moment apart; make the order certain.
  db().exec("UPDATE tasks SET created_at = '2025-01-01'::timestamptz + (CAST(SUBSTRING(id FROM 4) AS INT) * "
            "interval '1 minute')");

  auto ids = [&](const std::string& target) {
    RawResponse response = get(target);
    EXPECT_EQ(response.status, 200) << target;
    std::vector<std::string> out;
    boost::json::value tasks = json(response);
    for (const auto& task : tasks.as_array()) out.push_back(text(task, "id"));
    return out;
  };
  using Ids = std::vector<std::string>;
  // Open tasks newest first, then the done one.
  EXPECT_EQ(ids("v1/tasks"), (Ids{d, b, a, c}));
  EXPECT_EQ(ids("v1/tasks?state="), Ids{});
  EXPECT_EQ(ids("v1/tasks?state=done"), Ids{c});
  EXPECT_EQ(ids("v1/tasks?state=captured&project=web"), Ids{a});
  EXPECT_EQ(ids("v1/tasks?project="), Ids{b});
  EXPECT_EQ(ids("v1/tasks?project"), Ids{b});
  EXPECT_EQ(ids("v1/tasks?q="), (Ids{d, b, a, c}));
  EXPECT_EQ(ids("v1/tasks?q=needle"), (Ids{d, a}));
  EXPECT_EQ(ids("v1/tasks?q=gAMMA"), Ids{c});
  EXPECT_EQ(ids("v1/tasks?q=the%20needle"), Ids{a});
  EXPECT_EQ(ids("v1/tasks?q=zzz"), Ids{});
  // The first value of a repeated key counts.
  EXPECT_EQ(ids("v1/tasks?project=web&project="), (Ids{a, c}));
}

TEST_F(TaskRoutesPgTest, ReadingByIdAndStoreFailuresArePlain500s) {
  std::string id = createTask("Read me");
  RawResponse plain = get("v1/tasks/" + id);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(text(json(plain), "title"), "Read me");
  EXPECT_EQ(get("v1/tasks/VT%2D0001").body, plain.body);
  EXPECT_EQ(get("v1/tasks/VT%2d0001").body, plain.body);
  int events = eventCount();
  // No 404 for a task: a missing one, whatever the id's form, is the store's error.
  for (std::string missing : {"VT-9999", "abc", "vt-0001", "VT-00001", "VT-0001%20"}) {
    SCOPED_TRACE(missing);
    expectPlain500(get("v1/tasks/" + missing));
  }
  // Writes to a missing or malformed id leave nothing behind.
  for (std::string target : {"v1/tasks/VT-0099/start", "v1/tasks/vt-0001/start", "v1/tasks/VT-001/start"}) {
    SCOPED_TRACE(target);
    expectPlain500(post(target, ""));
  }
  expectPlain500(post("v1/tasks/VT-0099/done", R"({"outcome":"x"})"));
  expectPlain500(patch("v1/tasks/VT-0099", R"({"body":"x"})"));
  expectPlain500(post("v1/tasks/VT-0099/submit", R"({"plan":"p","changes":[]})"));
  expectPlain500(post("v1/tasks/VT-0099/state", R"({"state":"done"})"));
  // An empty piece just before the id makes the empty id, which names no task, even when the next
  // piece is a real task's id: the router skips the empty piece only to pick the route.
  expectPlain500(get("v1/tasks//" + id));
  expectPlain500(get("/v1//tasks//" + id + "//"));
  expectPlain500(post("v1/tasks//" + id + "/start", ""));
  expectPlain500(get("v1/tasks//start"));
  EXPECT_EQ(get("/v1//tasks/" + id + "//").body, plain.body);
  EXPECT_EQ(eventCount(), events);
  EXPECT_EQ(count("SELECT COUNT(*) FROM confirmations"), 0);
}

TEST_F(TaskRoutesPgTest, PatchChangesOnlyWhatItCarries) {
  std::string id = createTask("Patch me", R"("priority":"1","creator":"Ann")");
  struct Case {
    std::string body;
    std::string priority; // after the request
    std::string newEvents;
  };
  const std::vector<Case> cases{
      {"{}", "1", ""},
      {R"({"priority":"7"})", "1", ""},
      {R"({"priority":"high"})", "1", ""},
      {R"({"priority":"p2"})", "1", ""},
      {R"({"priority":" 2"})", "1", ""},
      {R"({"priority":"-1"})", "1", ""},
      {R"({"priority":""})", "1", ""},
      {R"({"priority":null})", "1", ""},
      {R"({"priority":"+3"})", "3", "task_priority_updated"},
      {R"({"priority":"02"})", "2", "task_priority_updated"},
      {R"({"priority":"-0"})", "0", "task_priority_updated"},
      {R"({"isAutoExecutable":true})", "0", "task_auto_executable_updated"},
      {R"({"creator":null})", "0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string before = eventTypes(id);
    RawResponse response = patch("v1/tasks/" + id, c.body);
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(text(json(response), "priority"), c.priority);
    std::string after = eventTypes(id);
    EXPECT_EQ(after.substr(before.size()), c.newEvents.empty() ? "" : "," + c.newEvents);
  }
  EXPECT_EQ(lastPayload(id).at("isAutoExecutable"), true);
  EXPECT_EQ(text(json(get("v1/tasks/" + id)), "creator"), "Ann");

  // A JSON number is no priority text: refused whole.
  RawResponse number = patch("v1/tasks/" + id, R"({"priority":3,"body":"x"})");
  EXPECT_EQ(number.status, 400);
  EXPECT_EQ(errorMessage(number).rfind("Type mismatch for `priority` key", 0), 0u);

  // All six fields: six events in a fixed order, whatever the body's key order.
  std::string before = eventTypes(id);
  RawResponse all = patch("v1/tasks/" + id, R"({"isAutoExecutable":false,"assignee":"Bo","creator":"",
      "priority":"1","project":"ops","body":"new body"})");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(eventTypes(id).substr(before.size()),
            ",task_body_updated,task_project_updated,task_priority_updated,task_creator_updated,"
            "task_assignee_updated,task_auto_executable_updated");
  boost::json::object task = withoutTimes(all);
  EXPECT_EQ(task.at("body"), "new body");
  EXPECT_EQ(task.at("originalBody"), "b");
  EXPECT_EQ(task.at("project"), "ops");
  EXPECT_EQ(task.at("priority"), "1");
  EXPECT_EQ(task.at("creator"), "");
  EXPECT_EQ(task.at("assignee"), "Bo");
  EXPECT_EQ(task.at("isAutoExecutable"), false);
  EXPECT_EQ(task.at("state"), "captured");
  EXPECT_EQ(json(scalar("SELECT payload::text FROM events WHERE event_type = 'task_priority_updated' "
                        "ORDER BY id DESC LIMIT 1"))
                .at("priority"),
            boost::json::value(1));
}

TEST_F(TaskRoutesPgTest, StateSubmitDoneAndStart) {
  std::string id = createTask("Move me");
  for (std::string refused : {"Running", "waiting_for_confirmation", "running ", "", "DONE"}) {
    SCOPED_TRACE(refused);
    RawResponse response = post("v1/tasks/" + id + "/state", R"({"state":")" + refused + R"("})");
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(errorMessage(response), "Invalid state");
  }
  EXPECT_EQ(errorMessage(post("v1/tasks/" + id + "/state", R"({"state":"done","reason":5})"))
                .rfind("Type mismatch for `reason` key", 0),
            0u);

  // Any state from any state, the same one again included; the reason goes nowhere.
  RawResponse state = post("v1/tasks/" + id + "/state", R"({"state":"waitingForConfirmation","reason":"why"})");
  EXPECT_EQ(text(json(state), "state"), "waitingForConfirmation");
  EXPECT_EQ(text(json(post("v1/tasks/" + id + "/state", R"({"state":"prReady"})")), "state"), "prReady");
  EXPECT_EQ(text(json(post("v1/tasks/" + id + "/state", R"({"state":"prReady"})")), "state"), "prReady");
  EXPECT_EQ(lastPayload(id).as_object().contains("reason"), false);
  // done by name sets no done time.
  RawResponse named = post("v1/tasks/" + id + "/state", R"({"state":"done"})");
  EXPECT_FALSE(json(named).as_object().contains("doneAt"));

  RawResponse noChanges = post("v1/tasks/" + id + "/submit", R"({"plan":"p"})");
  EXPECT_EQ(errorMessage(noChanges), "Coding key `changes` not found.");
  RawResponse submitted = post("v1/tasks/" + id + "/submit", R"({"plan":"","changes":[]})");
  EXPECT_EQ(text(json(submitted), "state"), "waitingForConfirmation");
  EXPECT_EQ(scalar("SELECT plan || '|' || changes::text || '|' || status FROM confirmations"), "|[]|pending");

  RawResponse done = post("v1/tasks/" + id + "/done", R"({"outcome":""})");
  ASSERT_EQ(done.status, 200);
  EXPECT_EQ(text(json(done), "state"), "done");
  std::string doneAt = text(json(done), "doneAt");
  EXPECT_EQ(doneAt, text(json(done), "updatedAt"));

  // Start ignores its body, moves a done task on and keeps its done time.
  std::string before = eventTypes(id);
  RawResponse started = post("v1/tasks/" + id + "/start", "this is not JSON");
  ASSERT_EQ(started.status, 200);
  EXPECT_EQ(text(json(started), "state"), "running");
  EXPECT_EQ(text(json(started), "doneAt"), doneAt);
  EXPECT_EQ(eventTypes(id).substr(before.size()), ",task_queued,task_started");
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT payload->>'timestamp') FROM events WHERE task_id = '" + id +
                   "' AND event_type IN ('task_queued', 'task_started')"),
            "1");
  EXPECT_EQ(text(json(post("v1/tasks/" + id + "/state", R"({"state":"captured"})")), "doneAt"), doneAt);
}

TEST_F(TaskRoutesPgTest, LinksInBothDirections) {
  std::string a = createTask("A");
  std::string b = createTask("B");
  auto links = [&] {
    return scalar("SELECT COALESCE(string_agg(task_id || ' ' || relation || ' ' || linked_task_id, ';' ORDER BY "
                  "task_id, linked_task_id), '') FROM task_links");
  };
  auto link = [&](const std::string& from, const std::string& relation, const std::string& to) {
    return post("v1/tasks/" + from + "/links", R"({"relation":")" + relation + R"(","linkedTaskID":")" + to + R"("})");
  };

  // A blocks B is the row (B, blockedBy, A); the answer is the path task, without links.
  RawResponse linked = link(a, "blocks", b);
  ASSERT_EQ(linked.status, 200);
  EXPECT_EQ(text(json(linked), "id"), a);
  EXPECT_FALSE(json(linked).as_object().contains("links"));
  EXPECT_EQ(links(), b + " blockedBy " + a);
  // The same link again, in the other form: one row, one more event.
  EXPECT_EQ(link(b, "blockedBy", a).status, 200);
  EXPECT_EQ(links(), b + " blockedBy " + a);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE event_type = 'task_linked'"), 2);
  EXPECT_EQ(lastPayload(b).at("relation"), "blockedBy");

  // DELETE from B to A without a relation: blockedBy, the same row.
  RawResponse unlinked = del("v1/tasks/" + b + "/links/" + a);
  ASSERT_EQ(unlinked.status, 200);
  EXPECT_EQ(text(json(unlinked), "id"), b);
  EXPECT_EQ(links(), "");

  // relation=blocks from A to B removes (B, blockedBy, A); the linked id may come encoded.
  ASSERT_EQ(link(a, "blocks", b).status, 200);
  EXPECT_EQ(del("v1/tasks/" + a + "/links/VT%2D0002?relation=blocks").status, 200);
  EXPECT_EQ(links(), "");
  EXPECT_EQ(lastPayload(a).at("linkedTaskID"), boost::json::value(b));

  // Relations are exact names, in the query and in the body.
  ASSERT_EQ(link(a, "blockedBy", b).status, 200);
  for (std::string query : {"?relation=", "?relation", "?relation=BlockedBy", "?relation=blocked%20by"}) {
    SCOPED_TRACE(query);
    RawResponse response = del("v1/tasks/" + a + "/links/" + b + query);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(errorMessage(response), "Invalid relation");
  }
  EXPECT_EQ(errorMessage(link(a, "blockedby", b)), "Invalid relation");
  EXPECT_EQ(errorMessage(post("v1/tasks/" + a + "/links", R"({"linkedTaskID":"VT-0002"})")),
            "Coding key `relation` not found.");
  EXPECT_EQ(links(), a + " blockedBy " + b);

  // Refusals of the store: nothing of them remains.
  int events = eventCount();
  expectPlain500(link(a, "blockedBy", a));
  expectPlain500(link(a, "blocks", "VT-0042"));
  expectPlain500(link(a, "blocks", "B"));
  expectPlain500(del("v1/tasks/" + a + "/links/" + a));
  expectPlain500(del("v1/tasks/links/links/" + b));
  // The linked id is the piece after the first "links": here "links" again, whatever follows it,
  // so a piece after it that does not decode is never read.
  expectPlain500(del("v1/tasks/links/links/%ZZ"));
  EXPECT_EQ(eventCount(), events);
  EXPECT_EQ(links(), a + " blockedBy " + b);

  // Removing a link that was never made succeeds and is recorded.
  EXPECT_EQ(del("v1/tasks/" + b + "/links/VT-0042?relation=blocks").status, 200);
  EXPECT_EQ(eventTypes(b).substr(eventTypes(b).rfind(',') + 1), "task_unlinked");
  EXPECT_EQ(eventCount(), events + 1);

  // An empty piece just before the linked id makes the empty id, which is refused: the link stays.
  expectPlain500(del("v1/tasks/" + a + "/links//" + b));
  EXPECT_EQ(links(), a + " blockedBy " + b);
  EXPECT_EQ(eventCount(), events + 1);
}

} // namespace
} // namespace vorantide::server
