/*
 * Catches whatever leaves the chain, has answerFor choose the answer, logs it and then carries the
 * answer out as a response or an exception.
 */
#include "server/middleware/error_response_middleware.h"

#include "server/database/sanitized_error_detail.h"
#include "server/errors/error_detail.h"
#include "server/errors/error_responses.h"

namespace vorantide::server {
namespace {

using platform::http::Context;
using platform::http::Request;
using platform::http::Response;

// Type and detail come from answer.logged, the error the answer names for the log, not from the
// exception caught in handle.
void logFailure(const Request& request, const Context& context, const ErrorAnswer& answer) {
  platform::log::Metadata metadata = {{platform::http::kRequestPathKey, request.target()},
                                      {platform::http::kRequestMethodKey, request.method()}};
  metadata.emplace_back("error.type", errorTypeName(answer.logged));
  metadata.emplace_back("error.detail", sanitizedErrorDetail(answer.logged));
  context.logger().error(answer.logMessage, metadata);
}

} // namespace

boost::asio::awaitable<Response> ErrorResponseMiddleware::handle(Request& request, Context& context,
                                                                 const platform::http::Next& next) const {
  // Keeps the exception alive beyond the catch block, for answerFor and the final rethrow.
  std::exception_ptr failure;
  try {
    co_return co_await next(request, context);
  } catch (...) {
    failure = std::current_exception();
  }
  ErrorAnswer answer = answerFor(failure);
  logFailure(request, context, answer);
  // A ready response wins over an HTTP error; with neither, the original exception goes on. The
  // failure is already logged in all three cases.
  if (answer.response) co_return std::move(*answer.response);
  if (answer.httpError) throw *answer.httpError;
  std::rethrow_exception(failure);
}

} // namespace vorantide::server
