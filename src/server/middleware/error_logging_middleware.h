#pragma once

#include "platform/http/middleware.h"

namespace vorantide::server {

// Logs every error that leaves a handler at level error and rethrows it; a VorantideServerError
// becomes an HTTP error with the case's own message (500, 404 or 409).
class ErrorLoggingMiddleware : public platform::http::Middleware {
public:
  boost::asio::awaitable<platform::http::Response> handle(platform::http::Request& request,
                                                         platform::http::Context& context,
                                                         const platform::http::Next& next) const override;
};

} // namespace vorantide::server
