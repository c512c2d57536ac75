/*
 * Logs what a handler throws, then lets an error go on outwards. A VorantideServerError is logged
 * with its full description but leaves as an HttpError carrying only its status and message;
 * anything else is logged with a sanitized detail and leaves as it came. A successful response
 * passes through without a log entry.
 */
#include "server/middleware/error_logging_middleware.h"

#include "platform/errors/describe_exception.h"
#include "platform/http/http_error.h"
#include "server/database/sanitized_error_detail.h"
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

// Rewrites the server's own type names with dots and returns others as they are:
// "vorantide::server::AuthError" becomes "VorantideServer.AuthError", and a nested "Outer::Inner"
// in that namespace ends as "Outer.Inner".
std::string errorTypeName(const std::exception_ptr& error) {
  std::string name = platform::errors::exceptionTypeName(error);
  constexpr std::string_view kOwn = "vorantide::server::";
  if (name.compare(0, kOwn.size(), kOwn) != 0) return name;
  std::string out = "VorantideServer.";
  std::string_view rest = std::string_view(name).substr(kOwn.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest.compare(i, 2, "::") == 0) {
      out += '.';
      // Steps over the second colon; the loop's own increment passes the first.
      ++i;
    } else {
      out += rest[i];
    }
  }
  return out;
}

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
    // Rethrows the same exception object, so outer middleware can still match its type.
    throw;
  }
  // Only the VorantideServerError branch gets here, and it has filled replacement.
  throw *replacement;
}

} // namespace vorantide::server
