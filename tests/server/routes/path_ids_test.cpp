// Ids from raw request paths: which piece is taken, how it is decoded, and the 400 messages.

#include "server/routes/path_ids.h"

#include "platform/http/http_error.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vorantide::server {
namespace {

struct Case {
  const char* function;
  std::string path;
  std::string expected; // the id, or the message of the 400
  bool refused;
};

std::string run(const Case& c) {
  static const std::map<std::string, std::function<std::string(std::string_view)>> functions{
      {"task", taskIDFromPath},       {"linked", linkedTaskIDFromPath},
      {"project", projectIDFromPath}, {"user", userIDFromPath},
      {"member", userIDFromMemberPath},
  };
  return functions.at(c.function)(c.path);
}

TEST(PathIds, EachFunctionTakesItsPieceOrRefuses) {
  const std::vector<Case> cases{
      // The piece after the first "tasks", empty pieces counted.
      {"task", "/v1/tasks/VT-0001", "VT-0001", false},
      {"task", "/v1/tasks/VT%2D0001/links/VT-0002", "VT-0001", false},
      {"task", "/v1/tasks/vt-1 ", "vt-1 ", false},
      {"task", "/v1/tasks/a+b", "a+b", false},
      {"task", "/v1/tasks/%E4%BB%BB", "任", false},
      {"task", "/v1/tasks/tasks/x", "tasks", false},
      {"task", "/v1/tasks/", "", false},
      {"task", "/v1/tasks//start", "", false},
      {"task", "/v1/tasks", "Missing task ID", true},
      {"task", "/v1/Tasks/VT-0001", "Missing task ID", true},
      {"task", "/", "Missing task ID", true},
      {"task", "/v1/tasks/VT-000%4", "Invalid URL encoding in task ID", true},
      {"task", "/v1/tasks/VT-0001%", "Invalid URL encoding in task ID", true},
      {"task", "/v1/tasks/%zz", "Invalid URL encoding in task ID", true},
      {"task", "/v1/tasks/%FF", "Invalid URL encoding in task ID", true},
      {"task", "/v1/tasks/%C3%28", "Invalid URL encoding in task ID", true},
      // The linked id: after the first "links"; the path task is not it.
      {"linked", "/v1/tasks/VT-0001/links/VT-0002", "VT-0002", false},
      {"linked", "/v1/tasks/VT-0001/links/VT%2d0002", "VT-0002", false},
      {"linked", "/v1/tasks/VT-0001/links", "Missing linked task ID", true},
      {"linked", "/v1/tasks/VT-0001", "Missing linked task ID", true},
      {"linked", "/v1/tasks/VT-0001/links/VT-000%4", "Invalid URL encoding in linked task ID", true},
      // Projects: empty pieces dropped, the second must be "projects", the third is the id.
      {"project", "/v1/projects/web", "web", false},
      {"project", "//v1//projects//web//", "web", false},
      {"project", "/v1/projects/my%20app", "my app", false},
      {"project", "/v1/projects/a%2Fb/members", "a/b", false},
      {"project", "/x/projects/web/members/user_1", "web", false},
      {"project", "/v1/projects", "Invalid project path", true},
      {"project", "/v1/Projects/web", "Invalid project path", true},
      {"project", "/v1/users/web", "Invalid project path", true},
      {"project", "/v1/projects/web%2", "Invalid URL encoding in project ID", true},
      {"project", "/v1/projects/%FF", "Invalid URL encoding in project ID", true},
      // Users.
      {"user", "/v1/users/user_1", "user_1", false},
      {"user", "/v1/users/a%2Fb/extra", "a/b", false},
      {"user", "/v1/users", "Invalid user path", true},
      {"user", "/v1/projects/user_1", "Invalid user path", true},
      {"user", "/v1/users/%G1", "Invalid URL encoding in user ID", true},
      // Members: "projects" second and "members" fourth, the user fifth.
      {"member", "/v1/projects/web/members/user_1", "user_1", false},
      {"member", "/v1/projects/web/members/user%201/x", "user 1", false},
      {"member", "/v1/projects/web/members", "Invalid member path", true},
      {"member", "/v1/projects/web/member/user_1", "Invalid member path", true},
      {"member", "/v1/users/web/members/user_1", "Invalid member path", true},
      {"member", "/v1/projects/web/members/%", "Invalid URL encoding in user ID", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " " + c.path);
    try {
      std::string id = run(c);
      EXPECT_FALSE(c.refused) << "gave " << id;
      EXPECT_EQ(id, c.expected);
    } catch (const platform::http::HttpError& error) {
      EXPECT_TRUE(c.refused) << error.message();
      EXPECT_EQ(error.status(), 400);
      EXPECT_EQ(error.message(), c.expected);
    }
  }
}

} // namespace
} // namespace vorantide::server
