#pragma once

#include "platform/http/middleware.h"

namespace vorantide::server {

// The outermost middleware: logs every error that leaves the chain and answers it as
// server/errors/error_responses.h says; an error answered by the HTTP layer is rethrown.
class ErrorResponseMiddleware : public platform::http::Middleware {
public:
  boost::asio::awaitable<platform::http::Response> handle(platform::http::Request& request,
                                                          platform::http::Context& context,
                                                          const platform::http::Next& next) const override;
};

} // namespace vorantide::server
