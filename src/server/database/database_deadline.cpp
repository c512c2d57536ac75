#include "server/database/database_deadline.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <string>

namespace vorantide::server {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

DatabaseDeadlineError::DatabaseDeadlineError(std::chrono::milliseconds allowance)
    : allowance_(allowance),
      text_("the request's database deadline passed: no answer within " + std::to_string(allowance.count()) + " ms") {}

DatabaseDeadline::DatabaseDeadline(std::chrono::milliseconds allowance) : allowance_(allowance), left_(allowance) {}

asio::awaitable<void> DatabaseDeadline::bound(asio::awaitable<void> work) {
  const auto executor = co_await asio::this_coro::executor;
  if (left_ <= Clock::duration::zero()) {
    throw DatabaseDeadlineError(allowance_);
  }
  asio::steady_timer deadline(executor, left_);
  const Clock::time_point started = Clock::now();
  // Whichever ends first cancels the other, and both have ended when the group completes: cancelled
  // work has given its session back (closed) by then. Unlike the awaitable operators, work that
  // fails ends the race at once.
  auto race = asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(work), asio::deferred),
                                                      deadline.async_wait(asio::deferred));
  const asio::experimental::wait_for_one first;
  auto [order, failure, expired] = co_await race.async_wait(first, asio::use_awaitable);
  left_ -= Clock::now() - started;
  // Work that finished, even in the instant the deadline passed, has the last word.
  if (!failure) co_return;
  const bool deadlinePassed = order[0] == 1 && !expired;
  if (!deadlinePassed) std::rethrow_exception(failure);
  left_ = Clock::duration::zero();
  throw DatabaseDeadlineError(allowance_);
}

} // namespace vorantide::server
