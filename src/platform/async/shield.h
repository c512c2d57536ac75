#pragma once

// An operation that its caller's cancellation must not cut off in the middle: once a COMMIT has
// gone out, say, giving up on its answer only makes the outcome unknown. The caller's
// cancellation then starts a grace instead, and the operation is cancelled only when the grace
// ends. The grace is shared by the shields it is handed to: the first cancellation that any of
// them sees starts it, and all of them end with it.
//
//   ShieldGrace grace{std::chrono::seconds(5)};
//   Shielded<Answer> commit = co_await shield(session.executor(), sendCommit(), grace);
//   if (commit.callerCancelled) ...; // the caller's next co_await throws, as after any cancellation

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace vorantide::platform::async {

struct ShieldGrace {
  std::chrono::milliseconds length;
  // Set by the first cancellation seen.
  std::optional<std::chrono::steady_clock::time_point> until;
};

template <class T>
struct Shielded {
  T value;
  // The caller was cancelled while the operation ran (or before it began). Its cancellation
  // state stays cancelled, so the caller's next co_await throws operation_aborted.
  bool callerCancelled = false;
};

// Runs `operation` on `where` and returns its value, or throws its exception: after the grace
// that is what the operation makes of its own cancellation. T must be default-constructible.
template <class T>
boost::asio::awaitable<Shielded<T>> shield(boost::asio::any_io_executor where, boost::asio::awaitable<T> operation,
                                           ShieldGrace& grace) {
  namespace asio = boost::asio;
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  struct State {
    explicit State(const asio::any_io_executor& executor) : wake(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;
    asio::cancellation_signal stop;
    std::optional<T> value;
    std::exception_ptr failure;
    bool done = false;
  };
  auto state = std::make_shared<State>(here);
  // The operation's completion comes back to this coroutine's executor, so that `state` is only
  // ever touched here.
  auto finished = [state](std::exception_ptr failure, T value) {
    state->done = true;
    if (failure) {
      state->failure = std::move(failure);
    } else {
      state->value.emplace(std::move(value));
    }
    state->wake.cancel();
  };
  asio::co_spawn(where, std::move(operation),
                 asio::bind_cancellation_slot(state->stop.slot(), asio::bind_executor(here, std::move(finished))));

  bool cancelled = false;
  bool stopped = false;
  auto startGrace = [&] {
    cancelled = true;
    if (!grace.until) grace.until = std::chrono::steady_clock::now() + grace.length;
    state->wake.expires_at(*grace.until);
  };
  asio::cancellation_state callerState = co_await asio::this_coro::cancellation_state;
  if (callerState.cancelled() != asio::cancellation_type::none) startGrace();
  // Waiting must not throw for the cancellation the grace is for.
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!state->done) {
    boost::system::error_code woken;
    auto noting = asio::redirect_error(asio::use_awaitable, woken);
    co_await state->wake.async_wait(noting);
    if (state->done) break;
    if (!cancelled) {
      startGrace(); // the caller's cancellation woke us
    } else if (!stopped && std::chrono::steady_clock::now() >= *grace.until) {
      stopped = true;
      state->stop.emit(asio::cancellation_type::terminal);
      state->wake.expires_at(asio::steady_timer::time_point::max());
    }
  }
  co_await asio::this_coro::throw_if_cancelled(true);
  if (state->failure) std::rethrow_exception(state->failure);
  co_return Shielded<T>{std::move(*state->value), cancelled};
}

} // namespace vorantide::platform::async
