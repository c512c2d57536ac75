#pragma once

// The client side of the server's HTTP API: one call per route a client program needs. Every call
// is a coroutine that builds one request, sends it on the session (no thread waits for the answer) and
// answers the response body, or the decoded answer for the sync snapshot, the event feed and
// device registration.
//
// Failures: platform::net::HttpClientError when no answer came back (refused URL, a device token
// holding a line break, connection, time-out); RemoteClientError for a status outside 200 to 299; platform::json::DecodingError
// when a decoded answer does not decode. A cancelled call (per-operation cancellation of the
// awaiting coroutine) fails at once with the session's cancellation error,
// boost::system::system_error(asio::error::operation_aborted), passed on unchanged, and its
// connection is closed. Nothing is retried.

#include "client/environment.h"
#include "client/event_page_response.h"
#include "client/remote_config.h"
#include "client/sync_bootstrap_response.h"
#include "platform/net/http_client.h"
#include "platform/net/proxy_settings.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorantide::client {

// False for every type, so that the static_assert of a refused overload fires only when a call
// picks it.
template <typename>
inline constexpr bool refusedRequestShape = false;

class VorantideAPIClient final {
public:
  using Session = platform::net::HttpClient;
  using QueryItems = std::vector<std::pair<std::string, std::string>>;

  // `requestTimeout` bounds each whole request; only tests shorten it.
  VorantideAPIClient(RemoteConfig config, std::shared_ptr<const Session> session,
                     std::chrono::milliseconds requestTimeout = std::chrono::seconds(60));

  const RemoteConfig& config() const { return config_; }
  const std::shared_ptr<const Session>& session() const { return session_; }

  // A session whose proxies come from the proxy variables of `environment` (none: direct).
  static std::shared_ptr<Session> defaultURLSession(const Environment& environment);
  // The proxies named by http_proxy, https_proxy, all_proxy and no_proxy (each lower-case name
  // first, its upper-case twin only when the lower-case one is not set at all); none when no
  // usable proxy is named.
  static std::optional<platform::net::ProxySettings> proxyDictionary(const Environment& environment);

  // The body of addTask, its parameters in order: the texts and the flag are
  // always sent, each optional only when given. The client adds no value of its own.
  struct AddTaskRequest {
    std::string title;
    std::string body;
    std::string source;
    std::optional<std::string> project;
    std::optional<std::string> originalBody;
    std::optional<std::string> taskType;
    std::optional<std::string> priority;
    bool isAutoExecutable = false;
    std::optional<std::string> executionSource;
  };

  // Each answers the response body as received.
  //
  // addTask takes a named request: g++ destroys an aggregate built in place inside an awaited
  // call's arguments twice, so `co_await api.addTask({.title = ...})` would free its texts twice
  // after the request was sent. The body is built before addTask returns, so the request need
  // not outlive the call.
  boost::asio::awaitable<std::string> addTask(const AddTaskRequest& request) const;
#if defined(__GNUC__) && !defined(__clang__)
  // Catches a request built in place (`addTask({...})`, `addTask(AddTaskRequest{...})`) and a
  // moved one alike: overloading cannot tell them apart, and passing the name costs one copy.
  template <typename Refused = void>
  boost::asio::awaitable<std::string> addTask(AddTaskRequest&& request) const {
    static_assert(refusedRequestShape<Refused>,
                  "g++ destroys a request built inside an awaited call's arguments twice: name it first and pass "
                  "the name, `VorantideAPIClient::AddTaskRequest request{.title = ..., .body = ..., .source = ...}; "
                  "co_await api.addTask(request);` (docs/libraries.md)");
    return addTask(request);
  }
#endif
  boost::asio::awaitable<std::string> listTasks(std::optional<std::string> state, std::optional<std::string> project,
                                                std::optional<std::string> query) const;
  boost::asio::awaitable<std::string> showTask(std::string id) const;
  boost::asio::awaitable<std::string> startTask(std::string id) const;
  boost::asio::awaitable<std::string> submitTask(std::string id, std::string plan,
                                                 std::vector<std::string> changes) const;
  boost::asio::awaitable<std::string> doneTask(std::string id, std::string outcome) const;
  boost::asio::awaitable<std::string> patchTask(std::string id, std::optional<std::string> body,
                                                std::optional<std::string> project,
                                                std::optional<std::string> priority) const;
  boost::asio::awaitable<std::string> linkTask(std::string id, std::string relation, std::string linkedTaskID) const;
  boost::asio::awaitable<std::string> unlinkTask(std::string id, std::string relation, std::string linkedTaskID) const;
  boost::asio::awaitable<std::string> setTaskState(std::string id, std::string state) const;
  // The server has no such route: this fails with the status it gives an unknown route.
  boost::asio::awaitable<std::string> linkSession(std::string taskID, std::string sessionID) const;
  // Sent without the device token; answers the "deviceToken" at the top level of the answer.
  // The server's registration route also wants a WeChat login code and answers an envelope, so
  // against it this call fails.
  boost::asio::awaitable<std::string> registerDevice(std::string invitationCode, std::string deviceName) const;
  boost::asio::awaitable<SyncBootstrapResponse> bootstrapSync() const;
  boost::asio::awaitable<EventPageResponse> listEventPage(std::int64_t after, std::int64_t limit) const;

private:
  boost::asio::awaitable<std::string> send(std::string method, std::string path, QueryItems queryItems,
                                           std::optional<std::string> body) const;
  boost::asio::awaitable<std::string> sendUnauthenticated(std::string method, std::string path, QueryItems queryItems,
                                                          std::optional<std::string> body) const;
  boost::asio::awaitable<std::string> exchange(std::string method, std::string path, QueryItems queryItems,
                                               std::optional<std::string> body, bool authenticated) const;
  std::string endpoint(const std::string& path, const QueryItems& queryItems) const;

  RemoteConfig config_;
  std::shared_ptr<const Session> session_;
  std::chrono::milliseconds requestTimeout_;
};

} // namespace vorantide::client
