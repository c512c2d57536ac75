#pragma once

#include "platform/http/application.h"
#include "server/config/server_config.h"

#include <memory>

namespace vorantide::platform::pg {
class Client;
}

namespace vorantide::server {

// The runnable HTTP application: the middleware chain (ErrorResponseMiddleware, the request
// logger and, with a client, the request's database deadline), GET /health and, when a client is
// given, every route family over it. The application keeps the client alive. Does not fail.
platform::http::Application buildApplication(const ServerConfig& config,
                                             std::shared_ptr<platform::pg::Client> client = nullptr);

} // namespace vorantide::server
