/*
 * Turns HTTP requests on projects, users and memberships into calls of the project store, and the
 * records it returns into JSON. A request passes the deadline wrapper, then authentication, and
 * then reaches a coroutine here that gathers ids and fields before awaiting the store. New text
 * goes through storedText first, so a refused field stops the request before the store is called.
 * The store arrives as a plain reference that stays valid across the awaits, because the
 * authenticating coroutine holds the shared pointer until the handler has finished.
 */
#include "server/routes/project_routes.h"

#include "platform/http/json_body.h"
#include "platform/http/router.h"
#include "server/api/project_records.h"
#include "server/database/postgres_project_store.h"
#include "server/routes/authenticated.h"
#include "server/routes/with_database_deadline.h"
#include "server/routes/path_ids.h"
#include "server/routes/stored_text.h"

#include <optional>
#include <string>
#include <utility>

namespace vorantide::server {
namespace {

namespace http = platform::http;
using boost::asio::awaitable;

// The answer to a deletion or removal. It can be a constant because a refusal leaves the handler
// as an exception and never gets this far.
http::Response success() { return http::jsonResponse(SuccessResponse{true}); }

// Each handler is handed the caller's device and leaves it unused: these changes record no author.
awaitable<http::Response> listProjects(const PostgresProjectStore& store, http::Request&, AuthenticatedDevice) {
  std::vector<ProjectDTO> projects = co_await store.listProjects();
  co_return http::jsonResponse(ProjectListResponse{std::move(projects)});
}

awaitable<http::Response> createProject(const PostgresProjectStore& store, http::Request& request,
                                        AuthenticatedDevice) {
  auto body = http::decodeBody<CreateProjectRequest>(request);
  // The id is the caller's choice and is stored as it is.
  std::string id = storedText("id", std::move(body.id));
  // The fields are checked one after the other, so a body with U+0000 in both id and name is
  // answered with the message for id.
  std::string name = storedText("name", std::move(body.name));
  std::optional<std::string> description = storedText("description", std::move(body.description));
  ProjectDTO project = co_await store.createProject(std::move(id), std::move(name), std::move(description));
  co_return http::jsonResponse(project, 201);
}

awaitable<http::Response> updateProject(const PostgresProjectStore& store, http::Request& request,
                                        AuthenticatedDevice) {
  // Taken before the body is decoded: with a bad escape in the path and broken JSON in the body,
  // the caller hears about the path.
  std::string id = projectIDFromPath(request);
  auto body = http::decodeBody<UpdateProjectRequest>(request);
  // Both fields are replaced: a body without a description clears the stored one.
  std::string name = storedText("name", std::move(body.name));
  std::optional<std::string> description = storedText("description", std::move(body.description));
  // The answer is the record the store returns, not an echo of the request.
  ProjectDTO project = co_await store.updateProject(std::move(id), std::move(name), std::move(description));
  co_return http::jsonResponse(project);
}

awaitable<http::Response> deleteProject(const PostgresProjectStore& store, http::Request& request,
                                        AuthenticatedDevice) {
  std::string id = projectIDFromPath(request);
  co_await store.deleteProject(std::move(id));
  co_return success();
}

awaitable<http::Response> listUsers(const PostgresProjectStore& store, http::Request& request, AuthenticatedDevice) {
  // An absent search stays none and is handed on as such, so the store can tell it from a search
  // for empty text.
  std::optional<std::string> search = request.query("search");
  std::vector<UserDTO> users = co_await store.listUsers(std::move(search));
  co_return http::jsonResponse(UserListResponse{std::move(users)});
}

awaitable<http::Response> createUser(const PostgresProjectStore& store, http::Request& request, AuthenticatedDevice) {
  auto body = http::decodeBody<CreateUserRequest>(request);
  // Only the name is taken from the body. Unlike a project, a user gets no id from the caller
  // here.
  std::string name = storedText("name", std::move(body.name));
  UserDTO user = co_await store.createUser(std::move(name));
  co_return http::jsonResponse(user, 201);
}

awaitable<http::Response> deleteUser(const PostgresProjectStore& store, http::Request& request, AuthenticatedDevice) {
  std::string id = userIDFromPath(request);
  co_await store.deleteUser(std::move(id));
  co_return success();
}

awaitable<http::Response> listMembers(const PostgresProjectStore& store, http::Request& request, AuthenticatedDevice) {
  std::string projectId = projectIDFromPath(request);
  std::vector<ProjectMemberDTO> members = co_await store.listProjectMembers(std::move(projectId));
  co_return http::jsonResponse(ProjectMemberListResponse{std::move(members)});
}

awaitable<http::Response> addMember(const PostgresProjectStore& store, http::Request& request, AuthenticatedDevice) {
  std::string projectId = projectIDFromPath(request);
  auto body = http::decodeBody<AddProjectMemberRequest>(request);
  // The user id skips storedText because it names a user and is not new text; the store judges it,
  // as it does the project id.
  ProjectMemberDTO member = co_await store.addProjectMember(std::move(projectId), std::move(body.userId));
  co_return http::jsonResponse(member, 201);
}

awaitable<http::Response> removeMember(const PostgresProjectStore& store, http::Request& request, AuthenticatedDevice) {
  // The project id first: a path wrong in both is answered with the project id's message.
  std::string projectId = projectIDFromPath(request);
  // Both ids are decoded before the store is called, so a malformed user id removes nothing.
  std::string userId = userIDFromMemberPath(request);
  co_await store.removeProjectMember(std::move(projectId), std::move(userId));
  co_return success();
}

} // namespace

void addProjectRoutes(http::Router& router, std::shared_ptr<const PostgresProjectStore> store,
                      std::shared_ptr<const DeviceAuthenticator> auth, std::chrono::milliseconds databaseDeadline) {
  // Capturing by reference is enough because the lambda is used only while this function runs;
  // authenticated takes its own copies of both shared pointers, and those are what the router
  // keeps.
  auto route = [&](auto function) {
    // The deadline goes around authentication, not inside it, so the token's lookup spends from
    // the same time allowance as the handler's own query.
    return withDatabaseDeadline(databaseDeadline, authenticated(auth, store, function));
  };
  router.get("v1/projects", route(listProjects));
  router.post("v1/projects", route(createProject));
  // The names after the colons must match those that path_ids.cpp looks up. With ":id" here,
  // projectIDFromPath would find nothing and answer each request with 400 "Invalid project path".
  router.put("v1/projects/:projectId", route(updateProject));
  router.del("v1/projects/:projectId", route(deleteProject));
  router.get("v1/users", route(listUsers));
  router.post("v1/users", route(createUser));
  router.del("v1/users/:userId", route(deleteUser));
  router.get("v1/projects/:projectId/members", route(listMembers));
  router.post("v1/projects/:projectId/members", route(addMember));
  router.del("v1/projects/:projectId/members/:userId", route(removeMember));
}

} // namespace vorantide::server
