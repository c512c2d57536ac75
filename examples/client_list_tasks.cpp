// Lists the tasks on the server a client is configured for, the way a client program does it:
// the settings come from the environment (VORANTIDE_API_URL with VORANTIDE_DEVICE_TOKEN or
// VORANTIDE_DEVICE_TOKEN_FILE) or else from $HOME/.vorantide/settings.json.
//
//   client_list_tasks [state]

#include "client/client_settings.h"
#include "client/client_settings_error.h"
#include "client/environment.h"
#include "client/remote_task.h"
#include "client/vorantide_api_client.h"
#include "platform/json/codec.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using vorantide::client::ClientSettings;
using vorantide::client::Environment;
using vorantide::client::RemoteTask;
using vorantide::client::VorantideAPIClient;

// The library never reads the process environment; the program hands it over.
Environment processEnvironment() {
  Environment environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    auto equals = text.find('=');
    if (equals != std::string::npos) environment.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return environment;
}

// The program's coroutine: every call of the API client is awaited. Its arguments are named
// values or built by constructors and conversions, never a record built in place or a
// conditional expression (docs/libraries.md says why).
boost::asio::awaitable<std::vector<RemoteTask>> listOnServer(const VorantideAPIClient& api,
                                                             std::optional<std::string> state) {
  std::string body = co_await api.listTasks(std::move(state), std::nullopt, std::nullopt);
  co_return vorantide::platform::json::decode<std::vector<RemoteTask>>(body);
}

// Runs the coroutine to its end on a private io_context.
std::vector<RemoteTask> run(boost::asio::awaitable<std::vector<RemoteTask>> work) {
  boost::asio::io_context io;
  std::exception_ptr error;
  std::vector<RemoteTask> tasks;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, std::vector<RemoteTask> value) {
    error = e;
    tasks = std::move(value);
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return tasks;
}

} // namespace

int main(int argc, char** argv) {
  std::optional<std::string> state;
  if (argc > 1) state = argv[1];

  try {
    Environment environment = processEnvironment();
    std::optional<vorantide::client::RemoteConfig> config = ClientSettings::resolve(environment);
    if (!config) {
      std::cerr << "client_list_tasks: no server configured; set VORANTIDE_API_URL and VORANTIDE_DEVICE_TOKEN"
                   " (or VORANTIDE_DEVICE_TOKEN_FILE), or select a server in "
                << ClientSettings::settingsURL(environment) << "\n";
      return 1;
    }

    VorantideAPIClient api(*config, VorantideAPIClient::defaultURLSession(environment));
    std::vector<RemoteTask> tasks = run(listOnServer(api, state));

    std::cout << tasks.size() << " task(s) on " << config->apiURL << "\n";
    for (const RemoteTask& task : tasks) {
      std::cout << task.id << "  " << task.state << "  p" << task.priority << "  [" << task.project << "]  "
                << task.title << "\n";
    }
    return 0;
  } catch (const vorantide::client::ClientSettingsError& error) {
    std::cerr << "client_list_tasks: " << error.errorDescription() << "\n";
    return 1;
  } catch (const std::exception& error) {
    // Request errors carry the status and the server's answer.
    std::cerr << "client_list_tasks: " << error.what() << "\n";
    return 1;
  }
}
