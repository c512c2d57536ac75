// Text PostgreSQL cannot hold (U+0000) arriving in a body, a query or a path, over HTTP against
// the server's application: refused with a 400 naming where it was, or, in a path id, answered as
// an id that names nothing; no statement fails and nothing is stored either way.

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
    for (const char* table : {"tasks", "events", "task_links", "projects", "users", "project_members", "devices",
                              "invitation_codes", "device_authorizations"}) {
      counts += std::string(table) + "=" + std::to_string(count(std::string("SELECT COUNT(*) FROM ") + table)) + " ";
    }
    return counts;
  }
};

TEST_F(UnstorableTextPgTest, BodyTextHoldingNulIsRefusedNamingTheKey) {
  std::string task = createTask("first");
  ASSERT_EQ(post("v1/projects", R"({"id":"web","name":"Web"})").status, 201);
  const std::string before = stored();

  struct Case {
    const char* method;
    std::string target;
    const char* body;
    const char* key;
    bool admin = false;
    bool noAuthorization = false;
  };
  const std::vector<Case> cases{
      {"POST", "v1/tasks", R"({"title":"a\u0000b","body":"b","source":"s"})", "title"},
      {"POST", "v1/tasks", R"({"title":"t","body":"b","source":"s","assignee":"\u0000"})", "assignee"},
      {"PATCH", "v1/tasks/" + task, R"({"body":"x\u0000"})", "body"},
      {"POST", "v1/tasks/" + task + "/submit", R"({"plan":"p","changes":["ok","a\u0000"]})", "changes"},
      {"POST", "v1/tasks/" + task + "/done", R"({"outcome":"\u0000"})", "outcome"},
      {"POST", "v1/tasks/" + task + "/links", R"({"relation":"blocks","linkedTaskID":"VT-0002\u0000"})",
       "linkedTaskID"},
      {"POST", "v1/projects", R"({"id":"p\u0000","name":"n"})", "id"},
      {"PUT", "v1/projects/web", R"({"name":"n","description":"\u0000"})", "description"},
      {"POST", "v1/users", R"({"name":"\u0000"})", "name"},
      {"POST", "v1/projects/web/members", R"({"userId":"u\u0000"})", "userId"},
      // An escaped backslash before "u0000" is no U+0000, but the text after it still is one.
      {"POST", "v1/users", R"({"name":"\\u0000","x":1,"y":"\u0000"})", "y"},
      {"POST", "v1/admin/devices", R"({"name":"d\u0000"})", "name", true},
      {"POST", "v1/admin/invitation-codes", R"({"count":1,"createdBy":"\u0000"})", "createdBy", true},
      {"POST", "v1/devices/register", R"({"invitationCode":"INV-\u0000","deviceName":"d","wechatCode":"c"})",
       "invitationCode", false, true},
  };
  for (const Case& c : cases) {
    std::optional<std::string> authorization = bearer();
    if (c.admin) authorization = "Bearer admin-token";
    if (c.noAuthorization) authorization.reset();
    RawResponse r = request(c.method, c.target, std::string(c.body), authorization);
    EXPECT_EQ(r.status, 400) << c.target << " " << c.body << ": " << r.body;
    EXPECT_EQ(errorMessage(r), "Text for `" + std::string(c.key) + "` key holds U+0000, which cannot be stored.")
        << c.target << " " << c.body;
  }
  EXPECT_EQ(stored(), before);

  // A body that does not decode keeps its own message.
  RawResponse wrongType = post("v1/tasks", R"({"title":"\u0000","body":1,"source":"s"})");
  EXPECT_EQ(errorMessage(wrongType), "Type mismatch for `body` key, expected `String` type.");
}

TEST_F(UnstorableTextPgTest, QueryValuesHoldingNulAreRefused) {
  createTask("first");
  const std::string before = stored();
  struct Case {
    const char* method;
    std::string target;
    const char* key;
  };
  for (const Case& c : {Case{"GET", "v1/tasks?q=a%00", "q"}, Case{"GET", "v1/tasks?state=%00", "state"},
                        Case{"GET", "v1/tasks?project=web%00", "project"}, Case{"GET", "v1/users?search=%00", "search"},
                        Case{"DELETE", "v1/tasks/VT-0001/links/VT-0002?relation=blocks%00", "relation"}}) {
    RawResponse r = request(c.method, c.target, std::nullopt, bearer());
    EXPECT_EQ(r.status, 400) << c.target;
    EXPECT_EQ(errorMessage(r),
              "Text for `" + std::string(c.key) + "` query parameter holds U+0000, which is not allowed.")
        << c.target;
  }
  EXPECT_EQ(stored(), before);
}

// An id holding NUL is answered as an id that names nothing is, whatever the route does with one.
TEST_F(UnstorableTextPgTest, PathIdsHoldingNulAreAnsweredAsIdsOfNothing) {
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
    bool sameBody; // false where the answer repeats the id
  };
  const std::vector<Case> cases{
      {"GET", "v1/tasks/" + task + "%00", "v1/tasks/VT-9999", std::nullopt, true},
      {"POST", "v1/tasks/" + task + "%00/start", "v1/tasks/VT-9999/start", std::nullopt, true},
      {"PATCH", "v1/tasks/" + task + "%00", "v1/tasks/VT-9999", R"({"body":"b"})", true},
      {"DELETE", "v1/tasks/" + task + "/links/VT-0002%00", "v1/tasks/" + task + "/links/nothing", std::nullopt, true},
      {"PUT", "v1/projects/web%00", "v1/projects/nothing", R"({"name":"n"})", false},
      {"DELETE", "v1/projects/web%00", "v1/projects/nothing", std::nullopt, false},
      {"GET", "v1/projects/web%00/members", "v1/projects/nothing/members", std::nullopt, true},
      {"POST", "v1/projects/web%00/members", "v1/projects/nothing/members", R"({"userId":")" + userId + R"("})", true},
      {"DELETE", "v1/projects/web%00/members/" + userId, "v1/projects/nothing/members/" + userId, std::nullopt, true},
      {"DELETE", "v1/projects/web/members/" + userId + "%00", "v1/projects/web/members/nothing", std::nullopt, true},
      {"DELETE", "v1/users/" + userId + "%00", "v1/users/nothing", std::nullopt, true},
  };
  for (const Case& c : cases) {
    RawResponse withNul = request(c.method, c.withNul, c.body, bearer());
    RawResponse ofNothing = request(c.method, c.ofNothing, c.body, bearer());
    EXPECT_EQ(withNul.status, ofNothing.status) << c.method << " " << c.withNul << ": " << withNul.body;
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
