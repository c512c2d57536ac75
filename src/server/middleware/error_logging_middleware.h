#pragma once

#include "platform/http/middleware.h"

#include <exception>
#include <string>

namespace vorantide::server {

// Logs every error that leaves a handler at level error and rethrows it; a VorantideServerError
// becomes an HTTP error with the case's own message (500, 404 or 409).
class ErrorLoggingMiddleware : public platform::http::Middleware {
public:
  boost::asio::awaitable<platform::http::Response> handle(platform::http::Request& request,
                                                         platform::http::Context& context,
                                                         const platform::http::Next& next) const override;
};

// The name logged as "error.type": the dynamic type's qualified name, with this server's own types
// under the module name ("VorantideServer.AuthError"); "unknown" for a throw that carries no type.
std::string errorTypeName(const std::exception_ptr& error);

} // namespace vorantide::server
