#include "platform/async/async_semaphore.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>

namespace vorantide::platform::async {

namespace asio = boost::asio;

// A coroutine queued for a permit. Whoever hands it one marks it served under the lock, then
// wakes it through the channel (outside the lock).
struct AsyncSemaphore::Waiter {
  explicit Waiter(asio::any_io_executor executor) : wakeUp(std::move(executor), 1) {}

  asio::experimental::concurrent_channel<void(boost::system::error_code)> wakeUp;
  bool served = false;
};

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : available_(permits) {}

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  const auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
  {
    std::lock_guard lock(mutex_);
    if (available_ > 0 && waiters_.empty()) {
      --available_;
      co_return Permit(this);
    }
    waiters_.push_back(waiter);
  }
  // A coroutine already cancelled throws here without waiting: it must leave the queue all the same.
  std::exception_ptr failure;
  boost::system::error_code received;
  try {
    constexpr auto kAwaitCode = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await waiter->wakeUp.async_receive(kAwaitCode);
    received = ec;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure && !received) co_return Permit(this);
  bool served = false;
  {
    std::lock_guard lock(mutex_);
    served = waiter->served;
    if (!served) waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
  }
  // Served in the instant it was cancelled: the permit goes on to the next in line.
  if (served) release();
  if (failure) std::rethrow_exception(failure);
  throw boost::system::system_error(asio::error::operation_aborted);
}

void AsyncSemaphore::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++available_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->served = true;
  }
  next->wakeUp.try_send(boost::system::error_code{});
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

} // namespace vorantide::platform::async
