#include "server/routes/task_routes.h"

#include "core/models/project.h"
#include "platform/http/json_body.h"
#include "platform/http/router.h"
#include "platform/text/parsing.h"
#include "server/api/create_task_request.h"
#include "server/api/done_request.h"
#include "server/api/link_request.h"
#include "server/api/state_update_request.h"
#include "server/api/submit_request.h"
#include "server/api/update_task_request.h"
#include "server/auth/device_authenticator.h"
#include "server/database/postgres_task_store.h"
#include "server/routes/path_ids.h"

#include <optional>
#include <string>
#include <utility>

namespace vorantide::server {
namespace {

namespace http = platform::http;
using boost::asio::awaitable;
using Handler = http::Handler;

constexpr std::int64_t kDefaultEventLimit = 500;
constexpr std::int64_t kMaxEventLimit = 1000;

// What every handler holds for the life of the router.
struct TaskRoutes {
  std::shared_ptr<PostgresTaskStore> store;
  std::shared_ptr<const DeviceAuthenticator> auth;
};
using Routes = std::shared_ptr<const TaskRoutes>;

awaitable<AuthenticatedDevice> authenticate(const TaskRoutes& routes, const http::Request& request) {
  std::optional<std::string> token = request.bearerToken();
  AuthenticatedDevice device = co_await routes.auth->authenticate(std::move(token));
  co_return device;
}

// A priority as clients send it, decimal text: "+3" and "03" read as 3. Absent, empty or
// unreadable text, or a number outside 0...3, is no priority; the caller decides what that means.
std::optional<core::Priority> priorityFromText(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::optional<std::int64_t> value = platform::text::parseStrictInt64(*text);
  if (!value) return std::nullopt;
  return core::priorityFromRawValue(*value);
}

core::TaskLinkType relationFrom(std::string_view text) {
  std::optional<core::TaskLinkType> relation = core::taskLinkTypeFromRawValue(text);
  if (!relation) throw http::HttpError(400, "Invalid relation");
  return *relation;
}

// Nothing a client leaves out or misspells refuses a creation: it is filled in instead.
PostgresTaskStore::NewTask newTaskFrom(CreateTaskRequest request) {
  std::optional<core::TaskType> type;
  if (request.taskType) type = core::taskTypeFromRawValue(*request.taskType);
  if (!type) type = core::inferTaskType(request.title, request.body);
  std::optional<core::TaskExecutionSource> executionSource;
  if (request.executionSource) executionSource = core::taskExecutionSourceFromRawValue(*request.executionSource);
  std::string originalBody = request.originalBody ? std::move(*request.originalBody) : request.body;
  return PostgresTaskStore::NewTask{
      .title = std::move(request.title),
      .body = std::move(request.body),
      .originalBody = std::move(originalBody),
      .source = std::move(request.source),
      .taskType = *type,
      .priority = priorityFromText(request.priority).value_or(core::Priority::p2),
      .project = request.project.value_or(std::string(core::Project::defaultID)),
      .isAutoExecutable = request.isAutoExecutable.value_or(false),
      .executionSource = executionSource,
      .creator = std::move(request.creator),
      .assignee = std::move(request.assignee),
  };
}

awaitable<http::Response> createTask(Routes routes, http::Request& request) {
  AuthenticatedDevice device = co_await authenticate(*routes, request);
  auto body = http::decodeBody<CreateTaskRequest>(request);
  PostgresTaskStore::NewTask task = newTaskFrom(std::move(body));
  std::optional<std::string> deviceID = device.id;
  RemoteTask created = co_await routes->store->createTask(std::move(task), std::move(deviceID));
  co_return http::jsonResponse(created, 201);
}

awaitable<http::Response> listTasks(Routes routes, http::Request& request) {
  co_await authenticate(*routes, request);
  std::optional<std::string> state = request.query("state");
  std::optional<std::string> project = request.query("project");
  std::optional<std::string> q = request.query("q");
  std::vector<RemoteTask> tasks = co_await routes->store->listTasks(std::move(state), std::move(project), std::move(q));
  co_return http::jsonResponse(tasks);
}

awaitable<http::Response> getTask(Routes routes, http::Request& request) {
  co_await authenticate(*routes, request);
  std::string id = taskIDFromPath(request.path());
  RemoteTask task = co_await routes->store->getTask(std::move(id));
  co_return http::jsonResponse(task);
}

awaitable<http::Response> startTask(Routes routes, http::Request& request) {
  AuthenticatedDevice device = co_await authenticate(*routes, request);
  std::string id = taskIDFromPath(request.path());
  std::optional<std::string> deviceID = device.id;
  RemoteTask task = co_await routes->store->startTask(std::move(id), std::move(deviceID));
  co_return http::jsonResponse(task);
}

awaitable<http::Response> updateTask(Routes routes, http::Request& request) {
  AuthenticatedDevice device = co_await authenticate(*routes, request);
  std::string id = taskIDFromPath(request.path());
  auto body = http::decodeBody<UpdateTaskRequest>(request);
  // A priority that does not read leaves the priority as it is; it never refuses the update.
  PostgresTaskStore::TaskUpdate update{
      .body = std::move(body.body),
      .project = std::move(body.project),
      .priority = priorityFromText(body.priority),
      .creator = std::move(body.creator),
      .assignee = std::move(body.assignee),
      .isAutoExecutable = body.isAutoExecutable,
  };
  std::optional<std::string> deviceID = device.id;
  RemoteTask task = co_await routes->store->updateTask(std::move(id), std::move(update), std::move(deviceID));
  co_return http::jsonResponse(task);
}

awaitable<http::Response> setState(Routes routes, http::Request& request) {
  AuthenticatedDevice device = co_await authenticate(*routes, request);
  std::string id = taskIDFromPath(request.path());
  auto body = http::decodeBody<StateUpdateRequest>(request);
  // The reason is read only so that a reason of the wrong type is refused; it is stored nowhere.
  std::optional<core::TaskState> state = core::taskStateFromRawValue(body.state);
  if (!state) throw http::HttpError(400, "Invalid state");
  std::optional<std::string> deviceID = device.id;
  RemoteTask task = co_await routes->store->setState(std::move(id), *state, std::move(deviceID));
  co_return http::jsonResponse(task);
}

awaitable<http::Response> submitTask(Routes routes, http::Request& request) {
  AuthenticatedDevice device = co_await authenticate(*routes, request);
  std::string id = taskIDFromPath(request.path());
  auto body = http::decodeBody<SubmitRequest>(request);
  std::optional<std::string> deviceID = device.id;
  RemoteTask task = co_await routes->store->submitTask(std::move(id), std::move(body.plan), std::move(body.changes),
                                                       std::move(deviceID));
  co_return http::jsonResponse(task);
}

awaitable<http::Response> completeTask(Routes routes, http::Request& request) {
  AuthenticatedDevice device = co_await authenticate(*routes, request);
  std::string id = taskIDFromPath(request.path());
  auto body = http::decodeBody<DoneRequest>(request);
  std::optional<std::string> deviceID = device.id;
  RemoteTask task = co_await routes->store->completeTask(std::move(id), std::move(body.outcome), std::move(deviceID));
  co_return http::jsonResponse(task);
}

awaitable<http::Response> linkTask(Routes routes, http::Request& request) {
  AuthenticatedDevice device = co_await authenticate(*routes, request);
  std::string id = taskIDFromPath(request.path());
  auto body = http::decodeBody<LinkRequest>(request);
  core::TaskLinkType relation = relationFrom(body.relation);
  std::optional<std::string> deviceID = device.id;
  RemoteTask task =
      co_await routes->store->linkTask(std::move(id), relation, std::move(body.linkedTaskID), std::move(deviceID));
  co_return http::jsonResponse(task);
}

awaitable<http::Response> unlinkTask(Routes routes, http::Request& request) {
  AuthenticatedDevice device = co_await authenticate(*routes, request);
  std::string id = taskIDFromPath(request.path());
  std::string linkedTaskID = linkedTaskIDFromPath(request.path());
  // A key given with an empty value is present, and refused below like any other wrong name.
  core::TaskLinkType relation = relationFrom(request.query("relation").value_or("blockedBy"));
  std::optional<std::string> deviceID = device.id;
  RemoteTask task =
      co_await routes->store->unlinkTask(std::move(id), relation, std::move(linkedTaskID), std::move(deviceID));
  co_return http::jsonResponse(task);
}

awaitable<http::Response> listEvents(Routes routes, http::Request& request) {
  co_await authenticate(*routes, request);
  // "after" wins whenever it is present, even empty; "since_id" is the older name of the cursor.
  std::optional<std::string> cursorText = request.query("after");
  if (!cursorText) cursorText = request.query("since_id");
  std::optional<std::int64_t> cursor = platform::text::parseStrictInt64(cursorText.value_or("0"));
  if (!cursor || *cursor < 0) throw http::HttpError(400, "Invalid event cursor");
  std::optional<std::string> limitText = request.query("limit");
  std::optional<std::int64_t> limit =
      limitText ? platform::text::parseStrictInt64(*limitText) : std::optional<std::int64_t>(kDefaultEventLimit);
  if (!limit || *limit < 1 || *limit > kMaxEventLimit) {
    throw http::HttpError(400, "Event limit must be between 1 and 1000");
  }
  std::optional<EventPageAPIResponse> page;
  try {
    page = co_await routes->store->listEventPage(*cursor, *limit);
  } catch (const StoreError& error) {
    if (error.kind() != StoreError::Kind::syncCursorExpired) throw;
    // The device has missed events that are gone; it starts again from a new snapshot.
    throw http::HttpError(410, "sync_cursor_expired");
  }
  co_return http::Response::json(writeEventPage(*page));
}

template <class F>
Handler handler(Routes routes, F function) {
  return [routes = std::move(routes), function](http::Request& request, http::Context&) {
    return function(routes, request);
  };
}

} // namespace

void addTaskRoutes(http::Router& router, std::shared_ptr<PostgresTaskStore> store,
                   std::shared_ptr<const DeviceAuthenticator> auth) {
  auto routes = std::make_shared<const TaskRoutes>(TaskRoutes{std::move(store), std::move(auth)});
  router.post("v1/tasks", handler(routes, createTask));
  router.get("v1/tasks", handler(routes, listTasks));
  router.get("v1/tasks/:id", handler(routes, getTask));
  router.post("v1/tasks/:id/start", handler(routes, startTask));
  router.patch("v1/tasks/:id", handler(routes, updateTask));
  router.post("v1/tasks/:id/state", handler(routes, setState));
  router.post("v1/tasks/:id/submit", handler(routes, submitTask));
  router.post("v1/tasks/:id/done", handler(routes, completeTask));
  router.post("v1/tasks/:id/links", handler(routes, linkTask));
  router.del("v1/tasks/:id/links/:linkedID", handler(routes, unlinkTask));
  router.get("v1/events", handler(routes, listEvents));
}

} // namespace vorantide::server
