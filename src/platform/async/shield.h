#pragma once

// An operation that its caller's cancellation must not cut off in the middle: once a COMMIT has
// gone out, say, giving up on its answer only makes the outcome unknown. The caller's
// cancellation then starts a grace instead, and the operation is cancelled only when the grace
// ends. The grace is shared by the shields it is handed to: the first cancellation that any of
// them sees starts it, and all of them end with it.
//
//   ShieldGrace grace{std::chrono::seconds(5)};
//   Answer answer = co_await shield(session.executor(), sendCommit(), grace);
//
// After a cancellation the caller's cancellation state stays cancelled, so its next co_await
// throws operation_aborted, as after any cancellation.
//
// Either executor may be run by several threads (an io_context run by a pool, say): the operation
// completes on its own executor's threads while the caller waits on the caller's, so what the two
// share is kept under a lock, and the operation runs on a strand of its executor, where its
// cancellation is emitted too.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vorantide::platform::async {

struct ShieldGrace {
  std::chrono::milliseconds length;
  // Set where the grace starts: by its owner (as COMMIT goes out), else by the first cancellation
  // seen.
  std::optional<std::chrono::steady_clock::time_point> until;
};

namespace detail {

// What the waiting caller and the operation's completion share.
template <class T>
struct ShieldState {
  explicit ShieldState(const boost::asio::any_io_executor& executor)
      : wake(executor, boost::asio::steady_timer::time_point::max()) {}

  // Guards everything below but `stop`, which only the operation's strand touches.
  std::mutex mutex;
  // The caller waits on it; the completion makes it due at once, which also ends a wait that has
  // not begun yet, so no wake-up is lost between the caller's look at `done` and its wait.
  boost::asio::steady_timer wake;
  std::optional<T> value;
  std::exception_ptr failure;
  bool done = false;
  boost::asio::cancellation_signal stop;

  void finish(std::exception_ptr error, T result) {
    const std::lock_guard lock(mutex);
    done = true;
    if (error) {
      failure = std::move(error);
    } else {
      value.emplace(std::move(result));
    }
    wake.expires_at(boost::asio::steady_timer::time_point::min());
  }

  // Sets the time the caller's next wait ends, unless the operation is done.
  void wakeAt(boost::asio::steady_timer::time_point when) {
    const std::lock_guard lock(mutex);
    if (!done) wake.expires_at(when);
  }

  bool isDone() {
    const std::lock_guard lock(mutex);
    return done;
  }

  // A wait on `wake` started under the lock, so that it never overlaps the completion's change of
  // the timer.
  template <class Token>
  auto waitForWake(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          const std::lock_guard lock(mutex);
          wake.async_wait(std::move(handler));
        },
        token);
  }
};

} // namespace detail

// Runs `operation` on `where` and returns its value, or throws its exception: after the grace
// that is what the operation makes of its own cancellation. T must be default-constructible.
template <class T>
boost::asio::awaitable<T> shield(boost::asio::any_io_executor where, boost::asio::awaitable<T> operation,
                                 ShieldGrace& grace) {
  namespace asio = boost::asio;
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  auto state = std::make_shared<detail::ShieldState<T>>(here);
  // The operation, its completion and the emission of its cancellation take turns on a strand, so
  // that they never overlap when several threads run `where`; on one thread it costs a lock.
  const asio::strand<asio::any_io_executor> serial = asio::make_strand(where);
  // Runs on `serial`, beside the waiting caller.
  auto finished = [state](std::exception_ptr failure, T value) { state->finish(std::move(failure), std::move(value)); };
  asio::co_spawn(serial, std::move(operation), asio::bind_cancellation_slot(state->stop.slot(), std::move(finished)));

  bool cancelled = false;
  bool stopped = false;
  auto startGrace = [&] {
    cancelled = true;
    if (!grace.until) grace.until = std::chrono::steady_clock::now() + grace.length;
    state->wakeAt(*grace.until);
  };
  asio::cancellation_state callerState = co_await asio::this_coro::cancellation_state;
  if (callerState.cancelled() != asio::cancellation_type::none) startGrace();
  // Waiting must not throw for the cancellation the grace is for.
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!state->isDone()) {
    boost::system::error_code woken;
    auto noting = asio::redirect_error(asio::use_awaitable, woken);
    co_await state->waitForWake(noting);
    if (state->isDone()) break;
    if (!cancelled) {
      startGrace(); // the caller's cancellation woke us
    } else if (!stopped && std::chrono::steady_clock::now() >= *grace.until) {
      stopped = true;
      // The state goes with the emission, which may run after this coroutine has returned.
      asio::post(serial, [state] { state->stop.emit(asio::cancellation_type::terminal); });
      state->wakeAt(asio::steady_timer::time_point::max());
    }
  }
  co_await asio::this_coro::throw_if_cancelled(true);
  // Seen done under the lock: nothing writes the outcome any more.
  if (state->failure) std::rethrow_exception(state->failure);
  co_return std::move(*state->value);
}

} // namespace vorantide::platform::async
