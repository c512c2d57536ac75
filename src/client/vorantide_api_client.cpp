/*
 * Builds and sends the HTTP calls of the task, device and sync routes. Each public call puts
 * together a path, query items and perhaps a JSON body, then passes through send or
 * sendUnauthenticated to exchange, which adds headers, awaits the session and turns a status
 * outside 2xx into an exception. Most calls give back the answer's text undecoded; registerDevice,
 * bootstrapSync and listEventPage decode it. Nothing here changes the client, so calls share only
 * its configuration and session.
 */
#include "client/vorantide_api_client.h"

#include "client/remote_client_error.h"
#include "platform/json/codec.h"
#include "platform/net/http_client_error.h"
#include "platform/text/unicode.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace vorantide::client {
namespace {

using platform::net::HttpClientError;
using platform::net::HttpRequest;
using platform::net::HttpResponse;

// Request bodies: texts, booleans and lists of texts; an absent optional leaves its key out.
class JSONBody {
public:
  JSONBody& set(std::string_view key, const std::string& value) {
    object_[key] = boost::json::string(value);
    return *this;
  }
  // Forwards to the text overload when there is a value. An empty string is a value and is written
  // as "".
  JSONBody& set(std::string_view key, const std::optional<std::string>& value) {
    if (value) set(key, *value);
    return *this;
  }
  // A string literal passed as the value would pick this overload, because a pointer converts to
  // bool ahead of std::string. Pass text as std::string.
  JSONBody& set(std::string_view key, bool value) {
    object_[key] = value;
    return *this;
  }
  // An empty list is written as an empty array, not left out.
  JSONBody& set(std::string_view key, const std::vector<std::string>& values) {
    boost::json::array array;
    for (const auto& v : values) array.emplace_back(boost::json::string(v));
    object_[key] = std::move(array);
    return *this;
  }
  std::string data() const { return platform::json::writeJSON(boost::json::value(object_)); }

private:
  // Setting a key twice keeps the later value.
  boost::json::object object_;
};

// Returns a view into the text it was given, which must outlive it. A path of slashes only gives
// an empty view.
std::string_view trimSlashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

} // namespace

VorantideAPIClient::VorantideAPIClient(RemoteConfig config, std::shared_ptr<const Session> session,
                                       std::chrono::milliseconds requestTimeout)
    : config_(std::move(config)), session_(std::move(session)), requestTimeout_(requestTimeout) {}

// Joins the base URL's path and the call's path with exactly one slash: base path "/api/" and
// "v1/tasks" give "/api/v1/tasks", and an empty base path gives "/v1/tasks".
std::string VorantideAPIClient::endpoint(const std::string& path, const QueryItems& queryItems) const {
  auto parsed = config_.apiURL.empty() ? boost::system::result<boost::urls::url_view>(boost::urls::url_view())
                                       : boost::urls::parse_uri_reference(config_.apiURL);
  if (!parsed) throw HttpClientError(HttpClientError::Kind::unsupportedURL, "the API base URL does not parse");
  // An owning copy, since the parsed view only refers to the text in config_ and cannot be edited.
  boost::urls::url url(*parsed);

  // The temporary string lives until the end of this statement, long enough for basePath to copy
  // the trimmed view.
  std::string basePath(trimSlashes(std::string(url.path())));
  std::string callPath(trimSlashes(path));
  std::string joined = "/";
  joined += basePath;
  if (!basePath.empty() && !callPath.empty()) joined += "/";
  joined += callPath;
  url.set_path(joined); // decoded text: the URL encodes blanks, "?" and "#" inside the path

  // A query in the configured base URL is dropped, so only the call's own items are sent.
  // Appending through params() encodes names and values.
  url.remove_query();
  for (const auto& [name, value] : queryItems) url.params().append({name, value});
  return std::string(url.buffer());
}

// The parameters are taken by value because an Asio coroutine starts only when awaited, when the
// caller's arguments may be gone. For the same reason the client itself must still exist when the
// awaitable is first resumed, and a bad base URL is thrown at that point, not at the call.
boost::asio::awaitable<std::string> VorantideAPIClient::exchange(std::string method, std::string path,
                                                                 QueryItems queryItems, std::optional<std::string> body,
                                                                 bool authenticated) const {
  HttpRequest request;
  request.method = std::move(method);
  request.url = endpoint(path, queryItems);
  request.timeout = requestTimeout_;
  // Calls made without authentication do not carry the device token at all.
  if (authenticated) request.headers.emplace_back("Authorization", "Bearer " + config_.deviceToken);
  request.headers.emplace_back("Accept", "application/json");
  if (body) request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);

  std::shared_ptr<const Session> session = session_; // alive for the whole exchange
  HttpResponse response = co_await session->send(std::move(request));
  // Redirects and 304 count as failures too. The error carries the answer's text, or "" when its
  // bytes are not valid UTF-8.
  if (response.status < 200 || response.status > 299) {
    throw RemoteClientError(response.status, platform::text::isValidUTF8(response.body) ? response.body : "");
  }
  // The explicit move is needed because a member of a local object is not moved implicitly on
  // return.
  co_return std::move(response.body);
}

// A plain function, not a coroutine: it moves its arguments straight into exchange and returns
// that awaitable.
boost::asio::awaitable<std::string> VorantideAPIClient::send(std::string method, std::string path,
                                                             QueryItems queryItems,
                                                             std::optional<std::string> body) const {
  return exchange(std::move(method), std::move(path), std::move(queryItems), std::move(body), true);
}

// For calls made before the device has a token, such as registerDevice.
boost::asio::awaitable<std::string> VorantideAPIClient::sendUnauthenticated(std::string method, std::string path,
                                                                            QueryItems queryItems,
                                                                            std::optional<std::string> body) const {
  return exchange(std::move(method), std::move(path), std::move(queryItems), std::move(body), false);
}

// Taking the request by reference is sound here because this is no coroutine: the JSON text is
// complete before the awaitable is returned, so the request need not outlive the call.
boost::asio::awaitable<std::string> VorantideAPIClient::addTask(const AddTaskRequest& request) const {
  JSONBody json;
  json.set("title", request.title)
      .set("body", request.body)
      .set("source", request.source)
      .set("project", request.project)
      .set("originalBody", request.originalBody)
      .set("taskType", request.taskType)
      .set("priority", request.priority)
      .set("isAutoExecutable", request.isAutoExecutable)
      .set("executionSource", request.executionSource);
  return send("POST", "v1/tasks", {}, json.data());
}

// A filter is left out only when absent; one that is present but empty is still sent with an empty
// value.
boost::asio::awaitable<std::string> VorantideAPIClient::listTasks(std::optional<std::string> state,
                                                                  std::optional<std::string> project,
                                                                  std::optional<std::string> query) const {
  QueryItems items;
  if (state) items.emplace_back("state", *state);
  if (project) items.emplace_back("project", *project);
  if (query) items.emplace_back("q", *query);
  return send("GET", "v1/tasks", std::move(items), std::nullopt);
}

boost::asio::awaitable<std::string> VorantideAPIClient::showTask(std::string id) const {
  return send("GET", "v1/tasks/" + id, {}, std::nullopt);
}

// The call has no arguments to send, but passing an empty JSON object makes exchange add the
// Content-Type header.
boost::asio::awaitable<std::string> VorantideAPIClient::startTask(std::string id) const {
  return send("POST", "v1/tasks/" + id + "/start", {}, std::string("{}"));
}

boost::asio::awaitable<std::string> VorantideAPIClient::submitTask(std::string id, std::string plan,
                                                                   std::vector<std::string> changes) const {
  // The temporary builder lives until the end of the statement, and data() has produced its own
  // string by then.
  return send("POST", "v1/tasks/" + id + "/submit", {}, JSONBody().set("plan", plan).set("changes", changes).data());
}

boost::asio::awaitable<std::string> VorantideAPIClient::doneTask(std::string id, std::string outcome) const {
  return send("POST", "v1/tasks/" + id + "/done", {}, JSONBody().set("outcome", outcome).data());
}

// Only the fields that have a value appear in the body. With none given, the request still goes
// out with an empty object.
boost::asio::awaitable<std::string> VorantideAPIClient::patchTask(std::string id, std::optional<std::string> body,
                                                                  std::optional<std::string> project,
                                                                  std::optional<std::string> priority) const {
  JSONBody json;
  json.set("body", body).set("project", project).set("priority", priority);
  return send("PATCH", "v1/tasks/" + id, {}, json.data());
}

boost::asio::awaitable<std::string> VorantideAPIClient::linkTask(std::string id, std::string relation,
                                                                 std::string linkedTaskID) const {
  return send("POST", "v1/tasks/" + id + "/links", {},
              JSONBody().set("relation", relation).set("linkedTaskID", linkedTaskID).data());
}

// This call sends no body, so the relation travels in the query and the linked task in the path.
boost::asio::awaitable<std::string> VorantideAPIClient::unlinkTask(std::string id, std::string relation,
                                                                   std::string linkedTaskID) const {
  return send("DELETE", "v1/tasks/" + id + "/links/" + linkedTaskID, {{"relation", relation}}, std::nullopt);
}

boost::asio::awaitable<std::string> VorantideAPIClient::setTaskState(std::string id, std::string state) const {
  return send("POST", "v1/tasks/" + id + "/state", {}, JSONBody().set("state", state).data());
}

boost::asio::awaitable<std::string> VorantideAPIClient::linkSession(std::string taskID, std::string sessionID) const {
  return send("POST", "v1/tasks/" + taskID + "/session-link", {}, JSONBody().set("sessionID", sessionID).data());
}

// Returns the new device token without storing it: config_ stays as it was, so authenticated calls
// with that token need a client built with it.
boost::asio::awaitable<std::string> VorantideAPIClient::registerDevice(std::string invitationCode,
                                                                       std::string deviceName) const {
  auto request =
      sendUnauthenticated("POST", "v1/devices/register", {},
                          JSONBody().set("invitationCode", invitationCode).set("deviceName", deviceName).data());
  std::string answer = co_await std::move(request);
  auto root = platform::json::parseJSON(answer);
  platform::json::ObjectReader object = platform::json::ValueReader(root, "").object("DeviceRegistrationResponse");
  // The token is the only key read from the answer.
  co_return object.required<std::string>("deviceToken");
}

// The snapshot's highWatermarkEventID is the value to pass as after in the first listEventPage
// call.
boost::asio::awaitable<SyncBootstrapResponse> VorantideAPIClient::bootstrapSync() const {
  auto request = send("GET", "v1/sync/bootstrap", {}, std::nullopt);
  std::string answer = co_await std::move(request);
  co_return platform::json::decode<SyncBootstrapResponse>(answer);
}

// Both numbers are sent as given, with no range check on this side.
boost::asio::awaitable<EventPageResponse> VorantideAPIClient::listEventPage(std::int64_t after,
                                                                            std::int64_t limit) const {
  QueryItems items{{"after", std::to_string(after)}, {"limit", std::to_string(limit)}};
  auto request = send("GET", "v1/events", std::move(items), std::nullopt);
  std::string answer = co_await std::move(request);
  co_return platform::json::decode<EventPageResponse>(answer);
}

} // namespace vorantide::client
