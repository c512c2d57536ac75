#pragma once

#include "platform/http/application.h"

#include <functional>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace vorantide::platform::http {

// Serves the application on `io` (run by other threads meanwhile) until SIGTERM or SIGINT, then
// shuts down gracefully and returns. Throws when the server cannot listen. `onListening`, when
// given, runs once the socket accepts connections. Raises the process's soft descriptor limit to
// its hard limit first.
void runService(boost::asio::io_context& io, const Application& app, std::function<void()> onListening = {});
// The same with connections spread over `connectionContexts`, each run by one thread (see Server).
void runService(boost::asio::io_context& io, std::vector<boost::asio::io_context*> connectionContexts,
                const Application& app, std::function<void()> onListening = {});

} // namespace vorantide::platform::http
