/*
 * Runs the rest of the chain either directly or inside a DatabaseDeadline made for that one
 * request, as the request itself tells.
 */
#include "server/middleware/database_deadline_middleware.h"

#include "server/database/database_deadline.h"

#include <utility>

namespace vorantide::server {

using platform::http::Context;
using platform::http::Request;
using platform::http::Response;

DatabaseDeadlineMiddleware::DatabaseDeadlineMiddleware(std::chrono::milliseconds deadline) : deadline_(deadline) {}

boost::asio::awaitable<Response> DatabaseDeadlineMiddleware::handle(Request& request, Context& context,
                                                                    const platform::http::Next& next) const {
  if (!request.underRequestDeadline()) co_return co_await next(request, context);
  // Lives in this coroutine's frame, so it lasts until the bounded handler has finished or thrown.
  DatabaseDeadline deadline(deadline_);
  // A Boost.Asio coroutine starts when awaited, not when called.
  boost::asio::awaitable<Response> handler = next(request, context);
  co_return co_await deadline.bound(std::move(handler));
}

} // namespace vorantide::server
