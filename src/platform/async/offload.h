#pragma once

// Blocking work (file reads, PostgreSQL cancel requests) runs on a separate thread pool so that
// no I/O thread ever waits. `co_await offload(fn)` runs fn there and resumes the awaiting
// coroutine on its own executor, with fn's result or its exception.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace vorantide::platform::async {

// The process-wide pool for blocking work, created on first use. Its size comes from
// VORANTIDE_BLOCKING_THREADS when set, otherwise max(4, 2 x cores).
boost::asio::thread_pool& blockingPool();

// Waits until everything posted to the blocking pool before the call has run, at most `bound`;
// true when it has. For a process about to exit: a cancel request queued there still goes out.
bool drainBlockingPool(std::chrono::milliseconds bound);

// The exception (and the value) is moved into the completion, never copied: the pool thread keeps
// no share of it, so it dies on the awaiting coroutine's thread after its last use there, not on a
// pool thread that happens to drop the last reference meanwhile.
template <class F>
auto offload(boost::asio::thread_pool& pool, F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr)>(
        [&pool, &fn](auto handler) {
          boost::asio::post(pool, [fn = std::move(fn), handler = std::move(handler)]() mutable {
            std::exception_ptr error;
            try {
              fn();
            } catch (...) {
              error = std::current_exception();
            }
            auto executor = boost::asio::get_associated_executor(handler);
            boost::asio::dispatch(executor, [handler = std::move(handler), error = std::move(error)]() mutable {
              handler(std::move(error));
            });
          });
        },
        boost::asio::use_awaitable);
  } else {
    auto result = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                       void(std::exception_ptr, std::optional<R>)>(
        [&pool, &fn](auto handler) {
          boost::asio::post(pool, [fn = std::move(fn), handler = std::move(handler)]() mutable {
            std::exception_ptr error;
            std::optional<R> value;
            try {
              value.emplace(fn());
            } catch (...) {
              error = std::current_exception();
            }
            auto executor = boost::asio::get_associated_executor(handler);
            boost::asio::dispatch(executor, [handler = std::move(handler), error = std::move(error),
                                             value = std::move(value)]() mutable {
              handler(std::move(error), std::move(value));
            });
          });
        },
        boost::asio::use_awaitable);
    co_return std::move(*result);
  }
}

template <class F>
auto offload(F fn) {
  return offload(blockingPool(), std::move(fn));
}

} // namespace vorantide::platform::async
