/*
 * Logs before handing the request on, so the line is written even if the rest of the chain throws;
 * the response passes through unchanged.
 */
#include "platform/http/request_logger.h"

namespace vorantide::platform::http {

boost::asio::awaitable<Response> RequestLoggerMiddleware::handle(Request& request, Context& context,
                                                                 const Next& next) const {
  const log::Logger& logger = context.logger();
  if (logger.enabled(level_)) {
    logger.log(level_, "Request", {{kRequestMethodKey, request.method()}, {kRequestPathKey, request.target()}});
  }
  co_return co_await next(request, context);
}

} // namespace vorantide::platform::http
