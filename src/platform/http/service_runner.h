#pragma once

#include "platform/http/application.h"

#include <chrono>
#include <functional>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace vorantide::platform::http {

struct ShutdownPolicy {
  // How long requests in flight may go on after the first SIGTERM or SIGINT; then they are
  // cancelled (their statements stopped) and what they answer by `settle` is the last.
  std::chrono::milliseconds grace{30'000};
  std::chrono::milliseconds settle{2'000};
  // Called on an I/O thread at a second SIGTERM or SIGINT, after the line saying so is logged; it
  // must end the process. Unset, a second signal is ignored.
  std::function<void()> exitNow;
};

// How a service ended.
enum class ServiceStop {
  graceful,    // every request in flight at the signal was answered within the grace period
  requestsCut, // the grace ran out and the requests still running were cancelled
};

// Serves the application on `io` (run by other threads meanwhile) until SIGTERM or SIGINT, then
// shuts down gracefully (see ShutdownPolicy) and returns. Throws when the server cannot listen.
// `onListening`, when given, runs once the socket accepts connections. Raises the process's soft
// descriptor limit to its hard limit first.
ServiceStop runService(boost::asio::io_context& io, const Application& app, std::function<void()> onListening = {});
// The same with connections spread over `connectionContexts`, each run by one thread (see Server).
ServiceStop runService(boost::asio::io_context& io, std::vector<boost::asio::io_context*> connectionContexts,
                       const Application& app, std::function<void()> onListening = {});
ServiceStop runService(boost::asio::io_context& io, std::vector<boost::asio::io_context*> connectionContexts,
                       const Application& app, ShutdownPolicy policy, std::function<void()> onListening = {});

} // namespace vorantide::platform::http
