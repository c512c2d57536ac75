#pragma once

// A counting semaphore for coroutines, which may await it from any executors (threads).
//
//   AsyncSemaphore turns(2);
//   AsyncSemaphore::Permit permit = co_await turns.acquire();
//   ... at most two coroutines here at once; the others wait in arrival order ...
//
// A waiter whose coroutine is cancelled (a deadline raced with it, say) leaves the queue with
// operation_aborted; a permit handed to it in that same instant goes on to the next waiter.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace vorantide::platform::async {

class AsyncSemaphore {
public:
  explicit AsyncSemaphore(std::size_t permits);
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Held while the holder may proceed; gives the permit back when it goes. The semaphore must
  // outlive it.
  class Permit {
  public:
    Permit(Permit&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (owner_) owner_->release();
    }

  private:
    friend class AsyncSemaphore;
    explicit Permit(AsyncSemaphore* owner) : owner_(owner) {}
    AsyncSemaphore* owner_;
  };

  // A permit at once when one is free and nobody is queued; otherwise waits its turn.
  boost::asio::awaitable<Permit> acquire();

  // Coroutines queued for a permit.
  std::size_t waiting() const;

private:
  struct Waiter;
  void release();

  mutable std::mutex mutex_;
  std::size_t available_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

} // namespace vorantide::platform::async
