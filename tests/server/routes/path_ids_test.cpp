// Ids from the paths the router sends to the server's own patterns: which piece is taken, how it
// is decoded, and the 400 messages.

#include "server/routes/path_ids.h"

#include "platform/http/http_error.h"
#include "platform/http/router.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vorantide::server {
namespace {

namespace http = platform::http;

// The patterns the task, project and user routes are registered with.
http::Router serverPatterns() {
  http::Router router;
  http::Handler unused = [](http::Request&, http::Context&) -> boost::asio::awaitable<http::Response> {
    co_return http::Response{};
  };
  for (const char* pattern : {"v1/tasks", "v1/tasks/:id", "v1/projects", "v1/projects/:projectId", "v1/users",
                              "v1/projects/:projectId/members"}) {
    router.get(pattern, unused);
  }
  for (const char* pattern : {"v1/tasks/:id/start", "v1/tasks/:id/links"}) router.post(pattern, unused);
  router.put("v1/projects/:projectId", unused);
  for (const char* pattern :
       {"v1/tasks/:id/links/:linkedID", "v1/users/:userId", "v1/projects/:projectId/members/:userId"}) {
    router.del(pattern, unused);
  }
  return router;
}

constexpr const char* kNoRoute = "no route";

struct Case {
  const char* function;
  const char* method;
  std::string path;
  std::string expected; // the id, the message of the 400, or kNoRoute
  bool refused;
};

std::string run(const http::Router& router, const Case& c) {
  static const std::map<std::string, std::function<std::string(const http::Request&)>> functions{
      {"task", taskIDFromPath}, {"linked", linkedTaskIDFromPath}, {"project", projectIDFromPath},
      {"user", userIDFromPath}, {"member", userIDFromMemberPath},
  };
  std::vector<http::PathParameter> parameters;
  if (!router.find(c.method, c.path, nullptr, &parameters)) throw http::HttpError(400, kNoRoute);
  http::Request request(c.method, c.path);
  request.setPathParameters(std::move(parameters));
  return functions.at(c.function)(request);
}

TEST(PathIds, EachFunctionTakesItsMatchedPieceOrRefuses) {
  const http::Router router = serverPatterns();
  const std::vector<Case> cases{
      // The ":id" piece, decoded and otherwise as sent.
      {"task", "GET", "/v1/tasks/VT-0001", "VT-0001", false},
      {"task", "DELETE", "/v1/tasks/VT%2D0001/links/VT-0002", "VT-0001", false},
      {"task", "GET", "/v1/tasks/vt-1 ", "vt-1 ", false},
      {"task", "GET", "/v1/tasks/a+b", "a+b", false},
      {"task", "GET", "/v1/tasks/%E4%BB%BB", "任", false},
      {"task", "GET", "/v1/tasks/VT%00-1", std::string("VT\0-1", 5), false},
      {"task", "POST", "/v1/tasks/tasks/start", "tasks", false},
      // Empty pieces are skipped when matching, but the id is the piece right after "tasks", empty
      // ones counted: an empty one there is the empty id, which names no task.
      {"task", "GET", "//v1//tasks/VT-0001//", "VT-0001", false},
      {"task", "GET", "/v1/tasks//start", "", false},
      {"task", "GET", "//v1//tasks//VT-0001//", "", false},
      {"task", "POST", "/v1/tasks//VT-0001/start", "", false},
      {"task", "GET", "/v1/tasks//%zz", "", false},
      // (The list route takes this path; a task id read from it would be the empty piece.)
      {"task", "GET", "/v1/tasks/", "", false},
      {"task", "GET", "/v1/tasks", "Missing task ID", true},
      {"task", "GET", "/v1/Tasks/VT-0001", kNoRoute, true},
      {"task", "GET", "/", kNoRoute, true},
      {"task", "GET", "/v1/tasks/VT-000%4", "Invalid URL encoding in task ID", true},
      {"task", "GET", "/v1/tasks/VT-0001%", "Invalid URL encoding in task ID", true},
      {"task", "GET", "/v1/tasks/%zz", "Invalid URL encoding in task ID", true},
      {"task", "GET", "/v1/tasks/%FF", "Invalid URL encoding in task ID", true},
      {"task", "GET", "/v1/tasks/%C3%28", "Invalid URL encoding in task ID", true},
      // The linked id: the piece after the first "links", which on a task whose id reads "links"
      // is the route's literal "links", whatever follows (the store then refuses the ids).
      {"linked", "DELETE", "/v1/tasks/VT-0001/links/VT-0002", "VT-0002", false},
      {"linked", "DELETE", "/v1/tasks/VT-0001/links/VT%2d0002", "VT-0002", false},
      {"linked", "DELETE", "/v1/tasks/links/links/VT-0002", "links", false},
      {"linked", "DELETE", "/v1/tasks/links/links/%ZZ", "links", false},
      {"task", "DELETE", "/v1/tasks/links/links/VT-0002", "links", false},
      {"linked", "DELETE", "/v1/tasks/VT-0001/links//VT-0002", "", false},
      {"linked", "DELETE", "/v1/tasks/VT-0001//links/VT-0002", "VT-0002", false},
      {"linked", "POST", "/v1/tasks/VT-0001/links", "Missing linked task ID", true},
      {"linked", "GET", "/v1/tasks/VT-0001", "Missing linked task ID", true},
      {"linked", "DELETE", "/v1/tasks/VT-0001/links/VT-000%4", "Invalid URL encoding in linked task ID", true},
      // The ":projectId" piece, of the project and the member routes.
      {"project", "PUT", "/v1/projects/web", "web", false},
      {"project", "PUT", "//v1//projects//web//", "web", false},
      {"project", "PUT", "/v1/projects/my%20app", "my app", false},
      {"project", "GET", "/v1/projects/a%2Fb/members", "a/b", false},
      {"project", "DELETE", "/v1/projects/web/members/user_1", "web", false},
      {"project", "GET", "/v1/projects", "Invalid project path", true},
      {"project", "PUT", "/v1/Projects/web", kNoRoute, true},
      {"project", "DELETE", "/v1/users/web", "Invalid project path", true},
      {"project", "PUT", "/v1/projects/web%2", "Invalid URL encoding in project ID", true},
      {"project", "PUT", "/v1/projects/%FF", "Invalid URL encoding in project ID", true},
      // The ":userId" piece of the user route.
      {"user", "DELETE", "/v1/users/user_1", "user_1", false},
      {"user", "DELETE", "/v1/users/a%2Fb", "a/b", false},
      {"user", "GET", "/v1/users", "Invalid user path", true},
      {"user", "PUT", "/v1/projects/user_1", "Invalid user path", true},
      {"user", "DELETE", "/v1/users/%G1", "Invalid URL encoding in user ID", true},
      // The ":userId" piece of the member route.
      {"member", "DELETE", "/v1/projects/web/members/user_1", "user_1", false},
      {"member", "DELETE", "/v1/projects/web/members/user%201", "user 1", false},
      {"member", "GET", "/v1/projects/web/members", "Invalid member path", true},
      {"member", "DELETE", "/v1/projects/web/member/user_1", kNoRoute, true},
      {"member", "DELETE", "/v1/users/web/members/user_1", kNoRoute, true},
      {"member", "DELETE", "/v1/projects/web/members/%", "Invalid URL encoding in user ID", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " " + c.method + " " + c.path);
    try {
      std::string id = run(router, c);
      EXPECT_FALSE(c.refused) << "gave " << id;
      EXPECT_EQ(id, c.expected);
    } catch (const http::HttpError& error) {
      EXPECT_TRUE(c.refused) << error.message();
      EXPECT_EQ(error.status(), 400);
      EXPECT_EQ(error.message(), c.expected);
    }
  }
}

} // namespace
} // namespace vorantide::server
