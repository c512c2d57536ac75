#pragma once

#include "platform/http/middleware.h"

namespace vorantide::server {

// The outermost middleware: answers an AuthError that leaves the chain with 401 and the body
// {"error": "<message>"}, with no content type. Every other error passes unchanged.
class AuthErrorMiddleware : public platform::http::Middleware {
public:
  boost::asio::awaitable<platform::http::Response> handle(platform::http::Request& request,
                                                         platform::http::Context& context,
                                                         const platform::http::Next& next) const override;
};

} // namespace vorantide::server
