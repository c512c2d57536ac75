#include "server/middleware/database_deadline_middleware.h"

#include "platform/pg/connection_error.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <utility>

namespace vorantide::server {

namespace asio = boost::asio;
using platform::http::Context;
using platform::http::Request;
using platform::http::Response;

DatabaseDeadlineMiddleware::DatabaseDeadlineMiddleware(std::chrono::milliseconds deadline,
                                                       std::vector<std::string> exemptPaths)
    : deadline_(deadline), exemptPaths_(std::move(exemptPaths)) {}

asio::awaitable<Response> DatabaseDeadlineMiddleware::handle(Request& request, Context& context,
                                                             const platform::http::Next& next) const {
  if (std::find(exemptPaths_.begin(), exemptPaths_.end(), request.path()) != exemptPaths_.end()) {
    co_return co_await next(request, context);
  }
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, deadline_);
  // Whichever ends first cancels the other, and both have ended when the group completes: a
  // cancelled handler has given its session back (closed) by then. Unlike the awaitable
  // operators, a handler that fails ends the race at once.
  asio::awaitable<Response> handler = next(request, context);
  auto [order, failure, response, expired] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(handler), asio::deferred),
                                                       deadline.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // A handler that finished, even in the instant the deadline passed, has the last word.
  if (!failure) co_return std::move(response);
  const bool deadlinePassed = order[0] == 1 && !expired;
  if (!deadlinePassed) std::rethrow_exception(failure);
  throw platform::pg::ConnectionError(platform::pg::ConnectionError::Kind::deadlinePassed,
                                      "no answer within " + std::to_string(deadline_.count()) + " ms");
}

} // namespace vorantide::server
