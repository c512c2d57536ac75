// Creates a task on the server named by VORANTIDE_API_URL and VORANTIDE_DEVICE_TOKEN, works it
// through to its plan awaiting confirmation with the calls a client program makes, and prints what the server answered:
//
//   created <id>
//   <id> <state> <title>
//
// The texts are longer than a string keeps inline, so that a text freed twice reaches the heap.

#include "client/environment.h"
#include "client/remote_config.h"
#include "client/remote_task.h"
#include "client/vorantide_api_client.h"
#include "platform/json/codec.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using vorantide::client::RemoteTask;
using vorantide::client::VorantideAPIClient;
using vorantide::platform::json::decode;

constexpr const char* kTitle = "From my app, a title longer than a short string";
constexpr const char* kBody = "hello from a program of my own, built against the package";

boost::asio::awaitable<void> work(const VorantideAPIClient& api) {
#ifdef CONSUMER_IN_PLACE
  // await-scan: allowed (the shape a user writes first, which g++ must refuse and clang runs)
  std::string created = co_await api.addTask({.title = kTitle, .body = kBody, .source = "app"});
  // await-scan: allowed (the same, with texts short enough to be kept inline)
  std::string alsoCreated = co_await api.addTask({.title = "From my app", .body = "hello", .source = "app"});
#else
  VorantideAPIClient::AddTaskRequest request{.title = kTitle, .body = kBody, .source = "app"};
  std::string created = co_await api.addTask(request);
  VorantideAPIClient::AddTaskRequest shortRequest{.title = "From my app", .body = "hello", .source = "app"};
  std::string alsoCreated = co_await api.addTask(shortRequest);
#endif
  std::string id = decode<RemoteTask>(created).id;
  std::cout << "created " << id << "\n";
  if (decode<RemoteTask>(alsoCreated).title != "From my app")
    throw std::runtime_error("the short task came back changed");

  // Texts given as literals, a text built in place and an absent optional: conversions and
  // constructor calls, which every compiler gets right inside an awaited call.
  // await-scan: allowed (a string built in place is one of the shapes the library's users may write)
  co_await api.patchTask(id, std::string("a body given again, long enough to live on the heap"), std::nullopt, "1");
  co_await api.startTask(id);
  std::vector<std::string> changes{"wrote the change, and said so at length", "tested it on the server as well"};
  co_await api.submitTask(id, "the plan, in a sentence long enough for the heap", changes);

  std::string shown = co_await api.showTask(id);
  RemoteTask task = decode<RemoteTask>(shown);
  std::string listed = co_await api.listTasks("waitingForConfirmation", std::nullopt, std::nullopt);
  bool found = false;
  for (const RemoteTask& each : decode<std::vector<RemoteTask>>(listed)) found = found || each.id == id;
  if (!found) throw std::runtime_error("the task waiting for confirmation is not listed");
  std::cout << task.id << " " << task.state << " " << task.title << "\n";
}

int main() {
  const char* url = std::getenv("VORANTIDE_API_URL");
  const char* token = std::getenv("VORANTIDE_DEVICE_TOKEN");
  if (url == nullptr || token == nullptr) {
    std::cerr << "consumer: set VORANTIDE_API_URL and VORANTIDE_DEVICE_TOKEN\n";
    return 2;
  }
  VorantideAPIClient api(vorantide::client::RemoteConfig{url, token}, VorantideAPIClient::defaultURLSession({}));
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, work(api), [&](std::exception_ptr error) { failure = error; });
  io.run();
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    std::cerr << "consumer: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
