/*
 * Translates the task and event requests of registered devices into calls of the task store.
 * Handlers read the path, then the body or query, map names such as states and relations to their
 * enum values, and pass text that will be kept through storedText, all before the store is
 * awaited. Changes also carry the caller's device id to the store, while reads ignore the device.
 * How strict the mapping is depends on the request: a creation fills in unknown values, an update
 * treats an unreadable priority as none, and an unknown state or relation is a 400.
 */
#include "server/routes/task_routes.h"

#include "core/models/project.h"
#include "platform/http/json_body.h"
#include "platform/http/router.h"
#include "platform/text/parsing.h"
#include "server/api/task_records.h"
#include "server/database/postgres_task_store.h"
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

// Stands in only for an absent limit; one that is present but unreadable is refused.
constexpr std::int64_t kDefaultEventLimit = 500;
// Inclusive, and not a clamp: 1000 is accepted and 1001 is answered with a 400. The error text in
// listEvents spells the number out, so change the two together.
constexpr std::int64_t kMaxEventLimit = 1000;

// A priority as clients send it, decimal text: "+3" and "03" read as 3. Absent, empty or
// unreadable text, or a number outside 0...3, is no priority; the caller decides what that means.
std::optional<core::Priority> priorityFromText(const std::optional<std::string>& text) {
  // Empty text is treated like absent text here, before the parser sees it.
  if (!text || text->empty()) return std::nullopt;
  std::optional<std::int64_t> value = platform::text::parseStrictInt64(*text);
  if (!value) return std::nullopt;
  return core::priorityFromRawValue(*value);
}

// Shared by linking and unlinking. An unknown name is refused, not defaulted, since a guess would
// create or remove a different link from the one meant.
core::TaskLinkType relationFrom(std::string_view text) {
  std::optional<core::TaskLinkType> relation = core::taskLinkTypeFromRawValue(text);
  if (!relation) throw http::HttpError(400, "Invalid relation");
  return *relation;
}

// Nothing a client leaves out or misspells refuses a creation: it is filled in instead. The texts
// the task keeps are refused only for what no text column can hold.
PostgresTaskStore::NewTask newTaskFrom(CreateTaskRequest request) {
  // The type is settled in two steps: the client's name if it is known, otherwise a guess from
  // title and body. This has to come before the lines below, which move both texts out of the
  // request.
  std::optional<core::TaskType> type;
  if (request.taskType) type = core::taskTypeFromRawValue(*request.taskType);
  if (!type) type = core::inferTaskType(request.title, request.body);
  std::optional<core::TaskExecutionSource> executionSource;
  // An unknown source ends up as none, the same as an absent one; no default takes its place.
  if (request.executionSource) executionSource = core::taskExecutionSourceFromRawValue(*request.executionSource);
  std::string title = storedText("title", std::move(request.title));
  std::string body = storedText("body", std::move(request.body));
  // Without an original body the task keeps a copy of the body, which was checked one line
  // earlier. An original body that is present but empty stays empty.
  std::string originalBody = request.originalBody ? storedText("originalBody", std::move(*request.originalBody)) : body;
  std::string source = storedText("source", std::move(request.source));
  // The default project replaces an absent value only; an empty string that was sent is passed on
  // as it is.
  std::string project = storedText("project", request.project.value_or(std::string(core::Project::defaultID)));
  // The initializers run in the order written, so creator and assignee are checked last, after the
  // texts above. A priority of "7" parses but lies outside 0...3, so it becomes p2, as does an
  // absent one; "03" is kept as 3.
  return PostgresTaskStore::NewTask{
      .title = std::move(title),
      .body = std::move(body),
      .originalBody = std::move(originalBody),
      .source = std::move(source),
      .taskType = *type,
      .priority = priorityFromText(request.priority).value_or(core::Priority::p2),
      .project = std::move(project),
      .isAutoExecutable = request.isAutoExecutable.value_or(false),
      .executionSource = executionSource,
      .creator = storedText("creator", std::move(request.creator)),
      .assignee = storedText("assignee", std::move(request.assignee)),
  };
}

awaitable<http::Response> createTask(PostgresTaskStore& store, http::Request& request, AuthenticatedDevice device) {
  auto body = http::decodeBody<CreateTaskRequest>(request);
  // Throws on text that cannot be stored, so the store is not called for a refused creation.
  PostgresTaskStore::NewTask task = newTaskFrom(std::move(body));
  RemoteTask created = co_await store.createTask(std::move(task), std::move(device.id));
  co_return http::jsonResponse(created, 201);
}

awaitable<http::Response> listTasks(PostgresTaskStore& store, http::Request& request, AuthenticatedDevice) {
  // The filters go to the store as raw text. Unlike setState, this handler does not map the state,
  // so an unknown name causes no 400 here.
  std::optional<std::string> state = request.query("state");
  std::optional<std::string> project = request.query("project");
  std::optional<std::string> q = request.query("q");
  std::vector<RemoteTask> tasks = co_await store.listTasks(std::move(state), std::move(project), std::move(q));
  // The tasks go out as a bare JSON array, unlike the project and user lists, which are wrapped in
  // a response record. Wrapping them would break clients that read an array.
  co_return http::jsonResponse(tasks);
}

awaitable<http::Response> getTask(PostgresTaskStore& store, http::Request& request, AuthenticatedDevice) {
  std::string id = taskIDFromPath(request);
  RemoteTask task = co_await store.getTask(std::move(id));
  co_return http::jsonResponse(task);
}

// Reads no body: the path names the task and the token names the device that starts it.
awaitable<http::Response> startTask(PostgresTaskStore& store, http::Request& request, AuthenticatedDevice device) {
  std::string id = taskIDFromPath(request);
  RemoteTask task = co_await store.startTask(std::move(id), std::move(device.id));
  co_return http::jsonResponse(task);
}

// Works with the same priority reader as a creation but without its fallback: "7" gives none here,
// where a creation would turn it into p2. A default at this point would reset the priority on each
// update that leaves it out.
awaitable<http::Response> updateTask(PostgresTaskStore& store, http::Request& request, AuthenticatedDevice device) {
  std::string id = taskIDFromPath(request);
  auto body = http::decodeBody<UpdateTaskRequest>(request);
  // A priority that does not read leaves the priority as it is; it never refuses the update.
  PostgresTaskStore::TaskUpdate update{
      .body = storedText("body", std::move(body.body)),
      .project = storedText("project", std::move(body.project)),
      .priority = priorityFromText(body.priority),
      .creator = storedText("creator", std::move(body.creator)),
      .assignee = storedText("assignee", std::move(body.assignee)),
      .isAutoExecutable = body.isAutoExecutable,
  };
  RemoteTask task = co_await store.updateTask(std::move(id), std::move(update), std::move(device.id));
  co_return http::jsonResponse(task);
}

awaitable<http::Response> setState(PostgresTaskStore& store, http::Request& request, AuthenticatedDevice device) {
  std::string id = taskIDFromPath(request);
  auto body = http::decodeBody<StateUpdateRequest>(request);
  // The reason is read only so that a reason of the wrong type is refused; it is stored nowhere.
  std::optional<core::TaskState> state = core::taskStateFromRawValue(body.state);
  // Must come before the store call, which dereferences the optional.
  if (!state) throw http::HttpError(400, "Invalid state");
  RemoteTask task = co_await store.setState(std::move(id), *state, std::move(device.id));
  co_return http::jsonResponse(task);
}

awaitable<http::Response> submitTask(PostgresTaskStore& store, http::Request& request, AuthenticatedDevice device) {
  std::string id = taskIDFromPath(request);
  auto body = http::decodeBody<SubmitRequest>(request);
  std::string plan = storedText("plan", std::move(body.plan));
  // One element holding U+0000 refuses the whole submission, so plan and changes reach the store
  // together or not at all.
  std::vector<std::string> changes = storedText("changes", std::move(body.changes));
  RemoteTask task = co_await store.submitTask(std::move(id), std::move(plan), std::move(changes), std::move(device.id));
  co_return http::jsonResponse(task);
}

// Checks the outcome's text alone; nothing here looks at the state the task is in.
awaitable<http::Response> completeTask(PostgresTaskStore& store, http::Request& request, AuthenticatedDevice device) {
  std::string id = taskIDFromPath(request);
  auto body = http::decodeBody<DoneRequest>(request);
  std::string outcome = storedText("outcome", std::move(body.outcome));
  RemoteTask task = co_await store.completeTask(std::move(id), std::move(outcome), std::move(device.id));
  co_return http::jsonResponse(task);
}

awaitable<http::Response> linkTask(PostgresTaskStore& store, http::Request& request, AuthenticatedDevice device) {
  std::string id = taskIDFromPath(request);
  auto body = http::decodeBody<LinkRequest>(request);
  // Mapped before the store is called, so an unknown relation links nothing. The linked id goes on
  // unchecked because it is looked up, not stored as new text.
  core::TaskLinkType relation = relationFrom(body.relation);
  RemoteTask task =
      co_await store.linkTask(std::move(id), relation, std::move(body.linkedTaskID), std::move(device.id));
  co_return http::jsonResponse(task);
}

awaitable<http::Response> unlinkTask(PostgresTaskStore& store, http::Request& request, AuthenticatedDevice device) {
  std::string id = taskIDFromPath(request);
  // Read after the task's own id and before the relation, so a request wrong in several places is
  // answered for the first of them. The relation comes from the query because this route reads no
  // body: deleting v1/tasks/VT-1/links/VT-2 without one removes a blockedBy link.
  std::string linkedTaskID = linkedTaskIDFromPath(request);
  // A key given with an empty value is present, and refused below like any other wrong name.
  core::TaskLinkType relation = relationFrom(request.query("relation").value_or("blockedBy"));
  RemoteTask task = co_await store.unlinkTask(std::move(id), relation, std::move(linkedTaskID), std::move(device.id));
  co_return http::jsonResponse(task);
}

awaitable<http::Response> listEvents(PostgresTaskStore& store, http::Request& request, AuthenticatedDevice) {
  // "after" wins whenever it is present, even empty; "since_id" is the older name of the cursor.
  std::optional<std::string> cursorText = request.query("after");
  // Consulted only when "after" is absent, so a bad "after" is refused even beside a good
  // "since_id".
  if (!cursorText) cursorText = request.query("since_id");
  // With neither key the cursor is 0. A key with an empty value is parsed as it stands and does
  // not fall back to 0.
  std::optional<std::int64_t> cursor = platform::text::parseStrictInt64(cursorText.value_or("0"));
  // The sign needs its own test, since "-1" is a readable integer.
  if (!cursor || *cursor < 0) throw http::HttpError(400, "Invalid event cursor");
  std::optional<std::string> limitText = request.query("limit");
  std::optional<std::int64_t> limit =
      limitText ? platform::text::parseStrictInt64(*limitText) : std::optional<std::int64_t>(kDefaultEventLimit);
  // The empty case is tested first because the comparisons after it dereference the value.
  if (!limit || *limit < 1 || *limit > kMaxEventLimit) {
    throw http::HttpError(400, "Event limit must be between 1 and 1000");
  }
  // The store hands back the page as finished JSON text, so it is sent as it is; jsonResponse
  // would encode it a second time, as one quoted string.
  std::string page = co_await store.writtenEventPage(*cursor, *limit);
  co_return http::Response::json(std::move(page));
}

} // namespace

void addTaskRoutes(http::Router& router, std::shared_ptr<PostgresTaskStore> store,
                   std::shared_ptr<const DeviceAuthenticator> auth, std::chrono::milliseconds databaseDeadline) {
  // Wraps each handler in authentication and the deadline. A handler given to the router without
  // it would have neither, and its signature, which expects a store and a device, would not fit.
  auto route = [&](auto function) {
    return withDatabaseDeadline(databaseDeadline, authenticated(auth, store, function));
  };
  router.post("v1/tasks", route(createTask));
  router.get("v1/tasks", route(listTasks));
  // ":id" and, on the unlink route, ":linkedID" are the names path_ids.cpp searches for. Renaming
  // one here alone would make each request on that route fail with a 400 for a missing id.
  router.get("v1/tasks/:id", route(getTask));
  router.post("v1/tasks/:id/start", route(startTask));
  router.patch("v1/tasks/:id", route(updateTask));
  router.post("v1/tasks/:id/state", route(setState));
  router.post("v1/tasks/:id/submit", route(submitTask));
  router.post("v1/tasks/:id/done", route(completeTask));
  router.post("v1/tasks/:id/links", route(linkTask));
  router.del("v1/tasks/:id/links/:linkedID", route(unlinkTask));
  router.get("v1/events", route(listEvents));
}

} // namespace vorantide::server
