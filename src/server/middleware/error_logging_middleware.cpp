#include "server/middleware/error_logging_middleware.h"

#include "platform/http/http_error.h"
#include "server/middleware/error_detail.h"
#include "server/middleware/vorantide_server_error.h"

#include <optional>

namespace vorantide::server {
namespace {

using platform::http::Context;
using platform::http::Request;
using platform::http::Response;

platform::log::Metadata requestEntries(const Request& request) {
  return {{platform::http::kRequestPathKey, request.target()}, {platform::http::kRequestMethodKey, request.method()}};
}

} // namespace

boost::asio::awaitable<Response> ErrorLoggingMiddleware::handle(Request& request, Context& context,
                                                                const platform::http::Next& next) const {
  std::optional<platform::http::HttpError> replacement;
  try {
    co_return co_await next(request, context);
  } catch (const VorantideServerError& error) {
    platform::log::Metadata metadata = requestEntries(request);
    metadata.emplace_back("error.type", "VorantideServer.VorantideServerError");
    metadata.emplace_back("error.detail", error.description());
    context.logger().error("Business logic error", metadata);
    replacement.emplace(error.httpStatus(), error.message());
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    platform::log::Metadata metadata = requestEntries(request);
    metadata.emplace_back("error.type", errorTypeName(error));
    metadata.emplace_back("error.detail", sanitizedErrorDetail(error));
    context.logger().error("Unhandled request error", metadata);
    throw;
  }
  throw *replacement;
}

} // namespace vorantide::server
