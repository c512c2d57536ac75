#pragma once

#include "platform/http/middleware.h"

namespace vorantide::platform::http {

// Logs every request, as it arrives, with its method and path (no header fields).
class RequestLoggerMiddleware : public Middleware {
public:
  explicit RequestLoggerMiddleware(log::Level level = log::Level::info) : level_(level) {}
  boost::asio::awaitable<Response> handle(Request& request, Context& context, const Next& next) const override;

private:
  log::Level level_;
};

} // namespace vorantide::platform::http
