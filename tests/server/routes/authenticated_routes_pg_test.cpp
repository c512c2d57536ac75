// Every route for registered devices, as the server assembles them, refuses a caller without a
// valid token before it looks at anything of the request: an oversized body, a path id that does
// not decode and a broken query all give way to the 401, and nothing is written.

#include "server/routes/api_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorantide::server {
namespace {

using testing::RawResponse;

class AuthenticatedRoutesPgTest : public testing::ApiPgFixture {};

TEST_F(AuthenticatedRoutesPgTest, EveryDeviceRouteAnswers401BeforeItsPathQueryOrBody) {
  struct Route {
    const char* method;
    const char* target;
  };
  // Every route of the task, event, project, user, member and sync families, with ids that do not
  // decode and a query that does not read.
  const std::vector<Route> routes{
      {"POST", "v1/tasks"},
      {"GET", "v1/tasks?state=%FF"},
      {"GET", "v1/tasks/%FF"},
      {"POST", "v1/tasks/%FF/start"},
      {"PATCH", "v1/tasks/%FF"},
      {"POST", "v1/tasks/%FF/state"},
      {"POST", "v1/tasks/%FF/submit"},
      {"POST", "v1/tasks/%FF/done"},
      {"POST", "v1/tasks/%FF/links"},
      {"DELETE", "v1/tasks/%FF/links/%FF?relation=nope"},
      {"GET", "v1/events?after=x&limit=0"},
      {"GET", "v1/projects"},
      {"POST", "v1/projects"},
      {"PUT", "v1/projects/%FF"},
      {"DELETE", "v1/projects/%FF"},
      {"GET", "v1/users?search=%FF"},
      {"POST", "v1/users"},
      {"DELETE", "v1/users/%FF"},
      {"GET", "v1/projects/%FF/members"},
      {"POST", "v1/projects/%FF/members"},
      {"DELETE", "v1/projects/%FF/members/%FF"},
      {"GET", "v1/sync/bootstrap"},
  };
  struct Caller {
    const char* what;
    std::optional<std::string> authorization;
    const char* answer;
  };
  const std::vector<Caller> callers{
      {"no token", std::nullopt, R"({"error": "Missing authentication token"})"},
      {"unknown token", "Bearer nope", R"({"error": "Invalid or unknown token"})"},
  };
  const std::string huge(2 * 1024 * 1024 + 1, '{');
  const int devicesSeen = count("SELECT count(*) FROM devices WHERE last_seen_at IS NOT NULL");

  for (const Route& route : routes) {
    for (const Caller& caller : callers) {
      SCOPED_TRACE(std::string(route.method) + " " + route.target + " / " + caller.what);
      RawResponse response = request(route.method, route.target, huge, caller.authorization);
      EXPECT_EQ(response.status, 401);
      EXPECT_EQ(response.body, caller.answer);
    }
  }
  EXPECT_EQ(eventCount(), 0);
  EXPECT_EQ(count("SELECT count(*) FROM tasks"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM projects"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM users"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM devices WHERE last_seen_at IS NOT NULL"), devicesSeen);
}

} // namespace
} // namespace vorantide::server
