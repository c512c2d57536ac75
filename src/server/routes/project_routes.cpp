#include "server/routes/project_routes.h"

#include "platform/http/json_body.h"
#include "platform/http/router.h"
#include "server/api/add_project_member_request.h"
#include "server/api/create_project_request.h"
#include "server/api/create_user_request.h"
#include "server/api/project_list_response.h"
#include "server/api/project_member_list_response.h"
#include "server/api/success_response.h"
#include "server/api/update_project_request.h"
#include "server/api/user_list_response.h"
#include "server/auth/device_authenticator.h"
#include "server/database/postgres_project_store.h"
#include "server/routes/path_ids.h"

#include <optional>
#include <string>
#include <utility>

namespace vorantide::server {
namespace {

namespace http = platform::http;
using boost::asio::awaitable;

struct ProjectRoutes {
  std::shared_ptr<const PostgresProjectStore> store;
  std::shared_ptr<const DeviceAuthenticator> auth;
};
using Routes = std::shared_ptr<const ProjectRoutes>;

// The device is not used further: these changes record no author.
awaitable<void> authenticate(const ProjectRoutes& routes, const http::Request& request) {
  std::optional<std::string> token = request.bearerToken();
  co_await routes.auth->authenticate(std::move(token));
}

http::Response success() { return http::jsonResponse(SuccessResponse{true}); }

awaitable<http::Response> listProjects(Routes routes, http::Request& request) {
  co_await authenticate(*routes, request);
  std::vector<ProjectDTO> projects = co_await routes->store->listProjects();
  co_return http::jsonResponse(ProjectListResponse{std::move(projects)});
}

awaitable<http::Response> createProject(Routes routes, http::Request& request) {
  co_await authenticate(*routes, request);
  auto body = http::decodeBody<CreateProjectRequest>(request);
  ProjectDTO project =
      co_await routes->store->createProject(std::move(body.id), std::move(body.name), std::move(body.description));
  co_return http::jsonResponse(project, 201);
}

awaitable<http::Response> updateProject(Routes routes, http::Request& request) {
  co_await authenticate(*routes, request);
  std::string id = projectIDFromPath(request.path());
  auto body = http::decodeBody<UpdateProjectRequest>(request);
  // Both fields are replaced: a body without a description clears the stored one.
  ProjectDTO project =
      co_await routes->store->updateProject(std::move(id), std::move(body.name), std::move(body.description));
  co_return http::jsonResponse(project);
}

awaitable<http::Response> deleteProject(Routes routes, http::Request& request) {
  co_await authenticate(*routes, request);
  std::string id = projectIDFromPath(request.path());
  co_await routes->store->deleteProject(std::move(id));
  co_return success();
}

awaitable<http::Response> listUsers(Routes routes, http::Request& request) {
  co_await authenticate(*routes, request);
  std::optional<std::string> search = request.query("search");
  std::vector<UserDTO> users = co_await routes->store->listUsers(std::move(search));
  co_return http::jsonResponse(UserListResponse{std::move(users)});
}

awaitable<http::Response> createUser(Routes routes, http::Request& request) {
  co_await authenticate(*routes, request);
  auto body = http::decodeBody<CreateUserRequest>(request);
  UserDTO user = co_await routes->store->createUser(std::move(body.name));
  co_return http::jsonResponse(user, 201);
}

awaitable<http::Response> deleteUser(Routes routes, http::Request& request) {
  co_await authenticate(*routes, request);
  std::string id = userIDFromPath(request.path());
  co_await routes->store->deleteUser(std::move(id));
  co_return success();
}

awaitable<http::Response> listMembers(Routes routes, http::Request& request) {
  co_await authenticate(*routes, request);
  std::string projectId = projectIDFromPath(request.path());
  std::vector<ProjectMemberDTO> members = co_await routes->store->listProjectMembers(std::move(projectId));
  co_return http::jsonResponse(ProjectMemberListResponse{std::move(members)});
}

awaitable<http::Response> addMember(Routes routes, http::Request& request) {
  co_await authenticate(*routes, request);
  std::string projectId = projectIDFromPath(request.path());
  auto body = http::decodeBody<AddProjectMemberRequest>(request);
  ProjectMemberDTO member = co_await routes->store->addProjectMember(std::move(projectId), std::move(body.userId));
  co_return http::jsonResponse(member, 201);
}

awaitable<http::Response> removeMember(Routes routes, http::Request& request) {
  co_await authenticate(*routes, request);
  // The project id first: a path wrong in both is answered with the project id's message.
  std::string projectId = projectIDFromPath(request.path());
  std::string userId = userIDFromMemberPath(request.path());
  co_await routes->store->removeProjectMember(std::move(projectId), std::move(userId));
  co_return success();
}

template <class F>
http::Handler handler(Routes routes, F function) {
  return [routes = std::move(routes), function](http::Request& request, http::Context&) {
    return function(routes, request);
  };
}

} // namespace

void addProjectRoutes(http::Router& router, std::shared_ptr<const PostgresProjectStore> store,
                      std::shared_ptr<const DeviceAuthenticator> auth) {
  auto routes = std::make_shared<const ProjectRoutes>(ProjectRoutes{std::move(store), std::move(auth)});
  router.get("v1/projects", handler(routes, listProjects));
  router.post("v1/projects", handler(routes, createProject));
  router.put("v1/projects/:projectId", handler(routes, updateProject));
  router.del("v1/projects/:projectId", handler(routes, deleteProject));
  router.get("v1/users", handler(routes, listUsers));
  router.post("v1/users", handler(routes, createUser));
  router.del("v1/users/:userId", handler(routes, deleteUser));
  router.get("v1/projects/:projectId/members", handler(routes, listMembers));
  router.post("v1/projects/:projectId/members", handler(routes, addMember));
  router.del("v1/projects/:projectId/members/:userId", handler(routes, removeMember));
}

} // namespace vorantide::server
