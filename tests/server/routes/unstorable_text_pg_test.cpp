// Text PostgreSQL cannot hold (U+0000) arriving in a body, a query or a path, over HTTP against
// the server's application. Text that would be stored is refused with a 400 naming its key and
// nothing is stored; any other value holding it is answered as the route answers any other value
// of its kind: ignored, mapped, refused with the route's own message, or, as an id, naming nothing.

#include "server/routes/api_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorantide::server {
namespace {

using testing::RawResponse;

class UnstorableTextPgTest : public testing::ApiPgFixture {
protected:
  // Every table a route could write to, counted.
  std::string stored() const {
    std::string counts;
    for (const char* table : {"tasks", "events", "task_links", "confirmations", "projects", "users", "project_members",
                              "devices", "invitation_codes", "device_authorizations"}) {
      counts += std::string(table) + "=" + std::to_string(count(std::string("SELECT COUNT(*) FROM ") + table)) + " ";
    }
    return counts;
  }
};

TEST_F(UnstorableTextPgTest, TextThatWouldBeStoredIsRefusedNamingItsKey) {
  std::string task = createTask("first");
  ASSERT_EQ(post("v1/projects", R"({"id":"web","name":"Web"})").status, 201);
  const std::string before = stored();

  struct Case {
    const char* method;
    std::string target;
    const char* body;
    const char* key;
    bool admin = false;
  };
  const std::vector<Case> cases{
      {"POST", "v1/tasks", R"({"title":"a\u0000b","body":"b","source":"s"})", "title"},
      {"POST", "v1/tasks", R"({"title":"t","body":"b","originalBody":"\u0000","source":"s"})", "originalBody"},
      {"POST", "v1/tasks", R"({"title":"t","body":"b","source":"s","project":"p\u0000"})", "project"},
      // The first stored text in the record's order is named, wherever it stands in the body.
      {"POST", "v1/tasks", R"({"assignee":"\u0000","title":"t","body":"b","source":"\u0000"})", "source"},
      {"PATCH", "v1/tasks/" + task, R"({"body":"x\u0000"})", "body"},
      {"PATCH", "v1/tasks/" + task, R"({"priority":"1","creator":"\u0000"})", "creator"},
      {"POST", "v1/tasks/" + task + "/submit", R"({"plan":"p","changes":["ok","a\u0000"]})", "changes"},
      {"POST", "v1/tasks/" + task + "/done", R"({"outcome":"\u0000"})", "outcome"},
      {"POST", "v1/projects", R"({"id":"p\u0000","name":"n"})", "id"},
      {"PUT", "v1/projects/web", R"({"name":"n","description":"\u0000"})", "description"},
      {"POST", "v1/users", R"({"name":"\u0000"})", "name"},
      {"POST", "v1/admin/devices", R"({"name":"d\u0000"})", "name", true},
      {"POST", "v1/admin/invitation-codes", R"({"count":1,"createdBy":"\u0000"})", "createdBy", true},
  };
  for (const Case& c : cases) {
    std::string authorization = c.admin ? "Bearer admin-token" : bearer();
    RawResponse r = request(c.method, c.target, std::string(c.body), authorization);
    EXPECT_EQ(r.status, 400) << c.target << " " << c.body << ": " << r.body;
    EXPECT_EQ(errorMessage(r), "Text for `" + std::string(c.key) + "` key holds U+0000, which cannot be stored.")
        << c.target << " " << c.body;
  }
  EXPECT_EQ(stored(), before);

  // The body's decoding and the route's own checks answer first.
  RawResponse wrongType = post("v1/tasks", R"({"title":"\u0000","body":1,"source":"s"})");
  EXPECT_EQ(errorMessage(wrongType), "Type mismatch for `body` key, expected `String` type.");
  RawResponse badCount = request("POST", "v1/admin/invitation-codes",
                                 std::string(R"({"count":0,"createdBy":"\u0000"})"), std::string("Bearer admin-token"));
  EXPECT_EQ(errorMessage(badCount), "Count must be between 1 and 100");
  EXPECT_EQ(stored(), before);
}

// Ignored keys, mapped values, names the route checks and filters: none is refused for holding
// U+0000; each gets the answer of any other value that is none of its names.
TEST_F(UnstorableTextPgTest, ValuesThatAreNotStoredAreAnsweredAsAnyOtherValueOfTheirKind) {
  const std::string task = createTask("Fix the crash", R"("priority":"1","taskType":"bug")");
  const std::string other = createTask("second");

  struct Case {
    const char* what;
    const char* method;
    std::string target;
    std::optional<std::string> body;
    int status;
    std::string message;  // of an error answer
    std::string expected; // keys of the answer's object that must hold these values ("{}": none)
  };
  const std::string created = R"({"title":"Write the notes","body":"b","source":"s",)";
  const std::vector<Case> cases{
      {"an undeclared key", "POST", "v1/tasks", created + R"("note":"x\u0000y"})", 201, "",
       R"({"title":"Write the notes"})"},
      {"an unrecognised priority is the default", "POST", "v1/tasks", created + R"("priority":"\u0000"})", 201, "",
       R"({"priority":"2"})"},
      {"an unrecognised task type is inferred", "POST", "v1/tasks", created + R"("taskType":"bug\u0000"})", 201, "",
       R"({"taskType":"task"})"},
      {"a PATCH priority that does not read", "PATCH", "v1/tasks/" + task, R"({"priority":"0\u0000"})", 200, "",
       R"({"priority":"1"})"},
      {"a key PATCH does not declare", "PATCH", "v1/tasks/" + task, R"({"title":"\u0000","assignee":"Ann"})", 200, "",
       R"({"title":"Fix the crash","assignee":"Ann"})"},
      {"a state name", "POST", "v1/tasks/" + task + "/state", R"({"state":"running\u0000"})", 400, "Invalid state",
       "{}"},
      {"a reason, stored nowhere", "POST", "v1/tasks/" + task + "/state", R"({"state":"paused","reason":"\u0000"})",
       200, "", R"({"state":"paused"})"},
      {"a relation in the body", "POST", "v1/tasks/" + task + "/links",
       R"({"relation":"blocks\u0000","linkedTaskID":")" + other + R"("})", 400, "Invalid relation", "{}"},
      {"a relation in the query", "DELETE", "v1/tasks/" + task + "/links/" + other + "?relation=blocks%00",
       std::nullopt, 400, "Invalid relation", "{}"},
      {"the cursor", "GET", "v1/events?after=%00", std::nullopt, 400, "Invalid event cursor", "{}"},
      {"the cursor's older name", "GET", "v1/events?since_id=1%00", std::nullopt, 400, "Invalid event cursor", "{}"},
      {"the page size", "GET", "v1/events?limit=10%00", std::nullopt, 400, "Event limit must be between 1 and 1000",
       "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawResponse r = request(c.method, c.target, c.body, bearer());
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(errorMessage(r), c.message) << r.body;
    if (r.status >= 400) continue;
    boost::json::value answer = json(r);
    const boost::json::value expected = json(c.expected);
    for (const auto& [key, value] : expected.as_object()) {
      EXPECT_EQ(answer.at(key), value) << key << " in " << r.body;
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 5);

  // A filter holding it matches nothing, as no stored text holds it.
  for (const char* target : {"v1/tasks?state=captured%00", "v1/tasks?project=default%00", "v1/tasks?q=%00"}) {
    RawResponse r = get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, "[]") << target;
  }
  RawResponse users = get("v1/users?search=%00");
  EXPECT_EQ(users.status, 200);
  EXPECT_EQ(json(users), json(R"({"users":[]})"));
}

// An id holding NUL is answered as an id that names nothing is, whatever the route does with one.
TEST_F(UnstorableTextPgTest, IdsHoldingNulAreAnsweredAsIdsOfNothing) {
  std::string task = createTask("first");
  ASSERT_EQ(post("v1/projects", R"({"id":"web","name":"Web"})").status, 201);
  RawResponse user = post("v1/users", R"({"name":"Ann"})");
  ASSERT_EQ(user.status, 201);
  const std::string userId = text(json(user), "id");
  ASSERT_EQ(post("v1/projects/web/members", R"({"userId":")" + userId + R"("})").status, 201);
  const std::string before = stored();

  struct Case {
    const char* method;
    std::string withNul;
    std::string ofNothing;
    std::optional<std::string> body;
    std::optional<std::string> bodyOfNothing; // when the id is in the body
    bool sameBody = true;                     // false where the answer repeats the id
    bool admin = false;
  };
  const std::vector<Case> cases{
      {"GET", "v1/tasks/" + task + "%00", "v1/tasks/VT-9999", std::nullopt, std::nullopt},
      {"POST", "v1/tasks/" + task + "%00/start", "v1/tasks/VT-9999/start", std::nullopt, std::nullopt},
      {"PATCH", "v1/tasks/" + task + "%00", "v1/tasks/VT-9999", R"({"body":"b"})", std::nullopt},
      {"DELETE", "v1/tasks/" + task + "/links/VT-0002%00", "v1/tasks/" + task + "/links/nothing", std::nullopt,
       std::nullopt},
      {"POST", "v1/tasks/" + task + "/links", "v1/tasks/" + task + "/links",
       R"({"relation":"blocks","linkedTaskID":"VT-0002\u0000"})", R"({"relation":"blocks","linkedTaskID":"nothing"})"},
      {"PUT", "v1/projects/web%00", "v1/projects/nothing", R"({"name":"n"})", std::nullopt, false},
      {"DELETE", "v1/projects/web%00", "v1/projects/nothing", std::nullopt, std::nullopt, false},
      {"GET", "v1/projects/web%00/members", "v1/projects/nothing/members", std::nullopt, std::nullopt},
      {"POST", "v1/projects/web%00/members", "v1/projects/nothing/members", R"({"userId":")" + userId + R"("})",
       std::nullopt},
      {"POST", "v1/projects/web/members", "v1/projects/web/members", R"({"userId":")" + userId + R"(\u0000"})",
       R"({"userId":"nothing"})"},
      {"DELETE", "v1/projects/web%00/members/" + userId, "v1/projects/nothing/members/" + userId, std::nullopt,
       std::nullopt},
      {"DELETE", "v1/projects/web/members/" + userId + "%00", "v1/projects/web/members/nothing", std::nullopt,
       std::nullopt},
      {"DELETE", "v1/users/" + userId + "%00", "v1/users/nothing", std::nullopt, std::nullopt},
      // A ledger path: the system would read it only up to the NUL, here the current directory.
      {"POST", "v1/admin/import-jsonl", "v1/admin/import-jsonl", R"({"ledgerPath":".\u0000"})",
       R"({"ledgerPath":"/nothing"})", true, true},
  };
  for (const Case& c : cases) {
    std::string authorization = c.admin ? "Bearer admin-token" : bearer();
    RawResponse withNul = request(c.method, c.withNul, c.body, authorization);
    RawResponse ofNothing = request(c.method, c.ofNothing, c.bodyOfNothing ? c.bodyOfNothing : c.body, authorization);
    EXPECT_EQ(withNul.status, ofNothing.status)
        << c.method << " " << c.withNul << " " << c.body.value_or("") << ": " << withNul.body;
    if (c.sameBody) {
      EXPECT_EQ(withNul.body, ofNothing.body) << c.method << " " << c.withNul;
    } else {
      EXPECT_NE(errorMessage(withNul), "") << c.method << " " << c.withNul;
    }
  }
  EXPECT_EQ(stored(), before);
}

} // namespace
} // namespace vorantide::server
