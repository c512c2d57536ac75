/*
 * Each request gets its own DatabaseDeadline, made in a coroutine that awaits the route's handler
 * through it. Both overloads lead to that coroutine, the plain-handler one by adding an empty head
 * check. A head check that was given is passed on unwrapped, so the deadline does not cover it.
 */
#include "server/routes/with_database_deadline.h"

#include "server/database/database_deadline.h"

#include <memory>
#include <utility>

namespace vorantide::server {
namespace {

namespace http = platform::http;

// The handler pointer is taken by value so that the coroutine's frame keeps the handler alive
// while suspended; request and context are references and must outlive the call.
boost::asio::awaitable<http::Response> runBounded(std::chrono::milliseconds allowance,
                                                  std::shared_ptr<const http::Handler> handler, http::Request& request,
                                                  http::Context& context) {
  DatabaseDeadline deadline(allowance);
  boost::asio::awaitable<http::Response> handling = (*handler)(request, context);
  co_return co_await deadline.bound(std::move(handling));
}

} // namespace

http::GuardedHandler withDatabaseDeadline(std::chrono::milliseconds deadline, http::GuardedHandler handler) {
  auto inner = std::make_shared<const http::Handler>(std::move(handler.handler));
  http::Handler bounded = [deadline, inner](http::Request& request, http::Context& context) {
    return runBounded(deadline, inner, request, context);
  };
  return {std::move(bounded), std::move(handler.refusedAtHead)};
}

http::GuardedHandler withDatabaseDeadline(std::chrono::milliseconds deadline, http::Handler handler) {
  return withDatabaseDeadline(deadline, http::GuardedHandler{std::move(handler), {}});
}

} // namespace vorantide::server
