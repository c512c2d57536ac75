// The project, user and member routes over HTTP, as the server assembles them, against
// PostgreSQL: the store's refusals as 404 and 409 with their messages, ids read from the raw path.

#include "server/routes/api_fixture.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace vorantide::server {
namespace {

using testing::RawResponse;

// The message is pasted in without JSON escaping, so it may hold single quotes or backticks but no
// double quote or backslash. The 401 answers carry "error" as a plain string and therefore don't
// go through here.
std::string httpError(const std::string& message) { return R"({"error":{"message":")" + message + R"("}})"; }

// Its tests count on empty project and user tables at their start: the first one expects a total
// of zero, the second an empty list.
class ProjectRoutesPgTest : public testing::ApiPgFixture {
protected:
  // Bodies are compared as parsed JSON, so member order and spacing don't matter, but an extra or
  // missing member fails. The Content-Type must match exactly, on refusals too.
  void expectAnswer(const RawResponse& response, int status, const std::string& body) {
    EXPECT_EQ(response.status, status) << response.body;
    EXPECT_EQ(json(response), json(body)) << response.body;
    EXPECT_EQ(response.header("Content-Type"), "application/json; charset=utf-8");
  }

  // The server picks the time, so no literal can hold it. Its presence is checked, then it is
  // removed, and the caller can compare all remaining members at once.
  static boost::json::object withoutTime(const RawResponse& response, const char* key) {
    boost::json::object record = json(response).as_object();
    EXPECT_TRUE(record.contains(key)) << response.body;
    record.erase(key);
    return record;
  }

  // The name goes into the JSON unescaped, so it must not hold quotes or backslashes. The returned
  // id is the server's own choice, which later requests and SQL need.
  std::string createUser(const std::string& name) {
    RawResponse response = post("v1/users", R"({"name":")" + name + R"("})");
    EXPECT_EQ(response.status, 201) << response.body;
    return text(json(response), "id");
  }

  // Collects one text field of each list item in the order answered, so comparing the result also
  // checks the sorting. The field is whatever the key says, such as "id" for projects.
  std::vector<std::string> names(const std::string& target, const char* list, const char* key) {
    std::vector<std::string> out;
    boost::json::value answer = json(get(target));
    for (const auto& item : answer.at(list).as_array()) out.push_back(text(item, key));
    return out;
  }
};

// Several requests are wrong in more than one way, and the answer shows which check came first.
// "v1/projects/%FF" with the body "not json" gives 401 without a token and the path's 400 with
// one.
TEST_F(ProjectRoutesPgTest, AuthenticationThenPathThenBody) {
  struct Case {
    std::string method;
    std::string target;
    std::optional<std::string> body;
    bool withToken;
    int status;
    std::string answer;
  };
  // The bad paths differ in kind: %FF never occurs in UTF-8, %E4%BB is a three-byte character cut
  // short, and "web%2" is an incomplete escape. With %FF in both places the project ID is
  // reported, so it is read before the user ID. An absent key and a null value have separate
  // messages, and "userID" does not count as "userId".
  const std::vector<Case> cases{
      {"POST", "v1/projects", "not json", false, 401, R"({"error":"Missing authentication token"})"},
      {"PUT", "v1/projects/%FF", "not json", false, 401, R"({"error":"Missing authentication token"})"},
      {"DELETE", "v1/users/%FF", std::nullopt, false, 401, R"({"error":"Missing authentication token"})"},
      {"PUT", "v1/projects/%FF", "not json", true, 400, httpError("Invalid URL encoding in project ID")},
      {"PUT", "v1/projects/web%2", R"({"name":"x"})", true, 400, httpError("Invalid URL encoding in project ID")},
      {"POST", "v1/projects/%E4%BB/members", "{", true, 400, httpError("Invalid URL encoding in project ID")},
      {"DELETE", "v1/projects/%FF/members/%FF", std::nullopt, true, 400,
       httpError("Invalid URL encoding in project ID")},
      {"DELETE", "v1/projects/web/members/%FF", std::nullopt, true, 400, httpError("Invalid URL encoding in user ID")},
      {"DELETE", "v1/users/%FF", std::nullopt, true, 400, httpError("Invalid URL encoding in user ID")},
      {"POST", "v1/projects", R"({"id":"web"})", true, 400, httpError("Coding key `name` not found.")},
      {"PUT", "v1/projects/web", R"({"description":"d"})", true, 400, httpError("Coding key `name` not found.")},
      {"POST", "v1/users", R"({"name":null})", true, 400, httpError("Value not found for `name` key.")},
      {"POST", "v1/projects/web/members", R"({"userID":"u"})", true, 400, httpError("Coding key `userId` not found.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    RawResponse response = request(c.method, c.target, c.body, c.withToken ? std::optional(bearer()) : std::nullopt);
    EXPECT_EQ(response.status, c.status) << response.body;
    EXPECT_EQ(json(response), json(c.answer));
  }
  // Counts can't be negative, so a sum of zero means that neither table gained a row from the
  // refused requests.
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects") + count("SELECT COUNT(*) FROM users"), 0);
}

TEST_F(ProjectRoutesPgTest, ProjectsAreCreatedListedUpdatedAndDeleted) {
  expectAnswer(get("v1/projects"), 200, R"({"projects":[]})");

  RawResponse created = post("v1/projects", R"({"id":"web","name":"Web","description":"the site"})");
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.reason, "Created");
  // Creation answers carry no memberCount; the list further down does.
  EXPECT_EQ(withoutTime(created, "createdAt"), json(R"({"id":"web","name":"Web","description":"the site"})"));
  // Empty texts are values; a description may be null or absent.
  EXPECT_EQ(withoutTime(post("v1/projects", R"({"id":"","name":"","description":null})"), "createdAt"),
            json(R"({"id":"","name":""})"));
  EXPECT_EQ(post("v1/projects", R"({"id":"my app","name":"Blank"})").status, 201);
  EXPECT_EQ(post("v1/projects", R"({"id":"a/b","name":"Slash"})").status, 201);

  // A taken id: 409 naming it, the first project unchanged.
  expectAnswer(post("v1/projects", R"({"id":"web","name":"Other"})"), 409, httpError("项目 ID 'web' 已存在"));
  // In SQL, joining with NULL gives NULL, so this one comparison shows that both the name and the
  // description survived the refused request.
  EXPECT_EQ(scalar("SELECT name || '|' || description FROM projects WHERE id = 'web'"), "Web|the site");

  // Fixed times a day apart make the list order predictable, with "web" the newest and "a/b" the
  // oldest. The dates name no zone, so the midnight "Z" time expected below relies on the database
  // session running in UTC.
  db().exec("UPDATE projects SET created_at = CASE id WHEN 'web' THEN '2025-01-04' WHEN '' THEN '2025-01-03' "
            "WHEN 'my app' THEN '2025-01-02' ELSE '2025-01-01' END::timestamptz");
  RawResponse listed = get("v1/projects");
  boost::json::array projects = json(listed).at("projects").as_array();
  // This has to stop the test on failure, since the next check indexes the array.
  ASSERT_EQ(projects.size(), 4u);
  EXPECT_EQ(projects[0], json(R"({"id":"web","name":"Web","description":"the site","memberCount":0,
      "createdAt":"2025-01-04T00:00:00Z"})"));
  // Newest first, by the times set above.
  EXPECT_EQ(names("v1/projects", "projects", "id"), (std::vector<std::string>{"web", "", "my app", "a/b"}));

  // An update replaces both fields: without a description the stored one is gone.
  RawResponse updated = put("v1/projects/web", R"({"name":"Web 2"})");
  EXPECT_EQ(updated.status, 200);
  // The creation time is the one set by SQL, so an update leaves it alone.
  EXPECT_EQ(json(updated), json(R"({"id":"web","name":"Web 2","createdAt":"2025-01-04T00:00:00Z"})"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM projects WHERE id = 'web' AND description IS NULL"), "1");
  // Ids that hold a blank or a slash are reached through their encoded forms.
  EXPECT_EQ(text(json(put("v1/projects/my%20app", R"({"name":"B2","description":"d"})")), "description"), "d");
  EXPECT_EQ(text(json(put("v1/projects/a%2Fb", R"({"name":"S2"})")), "name"), "S2");

  expectAnswer(put("v1/projects/nope", R"({"name":"x"})"), 404, httpError("项目 'nope' 不存在"));
  expectAnswer(del("v1/projects/nope"), 404, httpError("项目 'nope' 不存在"));
  expectAnswer(del("v1/projects/a%2Fb"), 200, R"({"success":true})");
  EXPECT_EQ(names("v1/projects", "projects", "id"), (std::vector<std::string>{"web", "", "my app"}));
}

TEST_F(ProjectRoutesPgTest, MembersKeepAProjectUntilTheyLeave) {
  ASSERT_EQ(post("v1/projects", R"({"id":"web","name":"Web"})").status, 201);
  std::string ann = createUser("Ann");
  std::string bob = createUser("Bob");

  RawResponse added = post("v1/projects/web/members", R"({"userId":")" + ann + R"("})");
  EXPECT_EQ(added.status, 201);
  EXPECT_EQ(withoutTime(added, "joinedAt"), json(R"({"userId":")" + ann + R"(","name":"Ann","role":"member"})"));
  // Adding the same member again is a conflict, while an unknown user and an unknown project share
  // one 404 message.
  expectAnswer(post("v1/projects/web/members", R"({"userId":")" + ann + R"("})"), 409, httpError("该用户已是项目成员"));
  expectAnswer(post("v1/projects/web/members", R"({"userId":"user_nope"})"), 404, httpError("项目或用户不存在"));
  expectAnswer(post("v1/projects/nope/members", R"({"userId":")" + bob + R"("})"), 404, httpError("项目或用户不存在"));
  ASSERT_EQ(post("v1/projects/web/members", R"({"userId":")" + bob + R"("})").status, 201);
  // Bob was added second but gets the earlier time. The order Bob, Ann below therefore shows that
  // members are sorted by joining time, oldest first, and not by insertion.
  db().exec("UPDATE project_members SET joined_at = CASE user_id WHEN '" + bob +
            "' THEN '2025-01-01'::timestamptz ELSE '2025-01-02'::timestamptz END");
  EXPECT_EQ(names("v1/projects/web/members", "members", "name"), (std::vector<std::string>{"Bob", "Ann"}));
  // Listing the members of an unknown project is no error, unlike adding one to it.
  expectAnswer(get("v1/projects/nope/members"), 200, R"({"members":[]})");
  EXPECT_EQ(json(get("v1/projects")).at("projects").at(0).at("memberCount"), 2);
  // Ann and Bob are each in one project, so it doesn't matter which of them is listed first.
  EXPECT_EQ(json(get("v1/users")).at("users").at(0).at("projectCount"), 1);

  // Deletion waits until the members are gone; the count is in the message.
  expectAnswer(del("v1/projects/web"), 409, httpError("无法删除项目：该项目还有 2 名成员"));
  expectAnswer(del("v1/projects/web/members/" + ann), 200, R"({"success":true})");
  // Removing someone who has already left succeeds as well and changes nothing: the count in the
  // next refusal is 1.
  expectAnswer(del("v1/projects/web/members/" + ann), 200, R"({"success":true})");
  expectAnswer(del("v1/projects/web"), 409, httpError("无法删除项目：该项目还有 1 名成员"));
  expectAnswer(del("v1/projects/web/members/" + bob), 200, R"({"success":true})");
  expectAnswer(del("v1/projects/web"), 200, R"({"success":true})");
  expectAnswer(get("v1/projects"), 200, R"({"projects":[]})");
}

TEST_F(ProjectRoutesPgTest, UsersAreFoundByNameAndKeptWhileTheyHavePendingTasks) {
  RawResponse created = post("v1/users", R"({"name":"Ann Lee"})");
  EXPECT_EQ(created.status, 201);
  boost::json::object user = withoutTime(created, "createdAt");
  // The project count belongs to the list answers only, as the checks on "v1/users" show.
  EXPECT_FALSE(user.contains("projectCount"));
  std::string annID = text(user, "id");
  // The whole id must match: "user_" followed by a UUID in lower-case hex digits.
  EXPECT_TRUE(std::regex_match(annID, std::regex("user_[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << annID;
  EXPECT_EQ(user, json(R"({"id":")" + annID + R"(","name":"Ann Lee"})"));
  std::string anna = createUser("anna");
  std::string bob = createUser("Bob");
  std::string bob2 = createUser("Bob");
  EXPECT_NE(bob, bob2);
  // Hours 1 to 4 go to Ann Lee, anna, the first Bob and the second Bob. Newest first then gives
  // Bob, Bob, anna, Ann Lee.
  db().exec("UPDATE users SET created_at = '2025-01-01'::timestamptz + (CASE id WHEN '" + annID + "' THEN 1 WHEN '" +
            anna + "' THEN 2 WHEN '" + bob + "' THEN 3 ELSE 4 END) * interval '1 hour'");

  using Names = std::vector<std::string>;
  EXPECT_EQ(names("v1/users", "users", "name"), (Names{"Bob", "Bob", "anna", "Ann Lee"}));
  // An empty search text filters nothing out.
  EXPECT_EQ(names("v1/users?search=", "users", "name"), (Names{"Bob", "Bob", "anna", "Ann Lee"}));
  // Case is ignored and a match may lie anywhere in the name: "n l" in the next search finds "Ann
  // Lee".
  EXPECT_EQ(names("v1/users?search=ANN", "users", "name"), (Names{"anna", "Ann Lee"}));
  EXPECT_EQ(names("v1/users?search=n%20l", "users", "name"), (Names{"Ann Lee"}));
  EXPECT_EQ(names("v1/users?search=zed", "users", "name"), Names{});
  // The search text is a pattern: "%" and "_" match any run and any one character.
  EXPECT_EQ(names("v1/users?search=%25", "users", "name"), (Names{"Bob", "Bob", "anna", "Ann Lee"}));
  EXPECT_EQ(names("v1/users?search=b_b", "users", "name"), (Names{"Bob", "Bob"}));
  // "%25" decodes to "%", so the pattern is "a%e": "Ann Lee" has an "e" after its "a", "anna" has
  // none.
  EXPECT_EQ(names("v1/users?search=a%25e", "users", "name"), (Names{"Ann Lee"}));
  EXPECT_EQ(json(get("v1/users?search=anna")).at("users").at(0).at("projectCount"), 0);

  // Tasks belong to a name: one pending task of "Bob" keeps both Bobs.
  std::string task = createTask("for bob", R"("assignee":"Bob")");
  expectAnswer(del("v1/users/" + bob), 409, httpError("该用户有 1 个待处理任务，无法删除"));
  expectAnswer(del("v1/users/" + bob2), 409, httpError("该用户有 1 个待处理任务，无法删除"));
  // Once the task is done it no longer counts as pending, and the same deletion goes through.
  ASSERT_EQ(post("v1/tasks/" + task + "/done", R"({"outcome":"ok"})").status, 200);
  expectAnswer(del("v1/users/" + bob), 200, R"({"success":true})");
  // Deleting a user twice gives 404 the second time, unlike removing a member twice.
  expectAnswer(del("v1/users/" + bob), 404, httpError("User not found"));
  expectAnswer(del("v1/users/user_nope"), 404, httpError("User not found"));

  // A user leaves the projects behind when deleted.
  ASSERT_EQ(post("v1/projects", R"({"id":"web","name":"Web"})").status, 201);
  ASSERT_EQ(post("v1/projects/web/members", R"({"userId":")" + anna + R"("})").status, 201);
  expectAnswer(del("v1/users/" + anna), 200, R"({"success":true})");
  expectAnswer(get("v1/projects/web/members"), 200, R"({"members":[]})");
  // The remaining Bob is the second one: the pending task blocked both by name, but deletion goes
  // by id.
  EXPECT_EQ(names("v1/users", "users", "name"), (Names{"Bob", "Ann Lee"}));
}

} // namespace
} // namespace vorantide::server
