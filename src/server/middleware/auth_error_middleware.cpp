/*
 * Passes the request down the chain and turns an AuthError thrown there into a finished response,
 * so nothing further out sees that exception.
 */
#include "server/middleware/auth_error_middleware.h"

#include "server/middleware/auth_error.h"

#include <optional>

namespace vorantide::server {

using platform::http::Response;

boost::asio::awaitable<Response> AuthErrorMiddleware::handle(platform::http::Request& request,
                                                             platform::http::Context& context,
                                                             const platform::http::Next& next) const {
  std::optional<Response> refusal;
  try {
    // Awaited inside the try, since a coroutine's exception surfaces at its co_await.
    co_return co_await next(request, context);
  } catch (const AuthError& error) {
    // Assembled as text: the messages are fixed and hold no quote or backslash.
    refusal = Response::empty(401);
    refusal->body = std::string("{\"error\": \"") + error.what() + "\"}";
  }
  // Reached only through the catch above, so refusal is set.
  co_return std::move(*refusal);
}

} // namespace vorantide::server
