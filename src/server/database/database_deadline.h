#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace vorantide::server {

// A request's database work that did not end within its allowance; the work was cancelled. Answered
// 500 as any database failure (server/errors/error_responses.cpp).
class DatabaseDeadlineError : public std::exception {
public:
  explicit DatabaseDeadlineError(std::chrono::milliseconds allowance);

  std::chrono::milliseconds allowance() const { return allowance_; }
  // the request's database deadline passed: no answer within <allowance> ms
  const char* what() const noexcept override { return text_.c_str(); }

private:
  std::chrono::milliseconds allowance_;
  std::string text_;
};

// One request's allowance of time for its database work: the wait for a session, the creation
// queue, every statement. Each piece of work run through bound() spends from it, and the clock
// runs only while such work runs, so that a request that also waits for something else (WeChat's
// answer) keeps that wait out of the allowance. When the allowance is spent, the work under way is
// cancelled (its statement stopped by a cancel request, its session closed, not lent again) and
// bound() throws DatabaseDeadlineError.
//
// One request's coroutine uses it, one piece of work after another.
class DatabaseDeadline {
public:
  explicit DatabaseDeadline(std::chrono::milliseconds allowance);

  boost::asio::awaitable<void> bound(boost::asio::awaitable<void> work);

  template <class T>
  boost::asio::awaitable<T> bound(boost::asio::awaitable<T> work) {
    std::optional<T> result;
    boost::asio::awaitable<void> filling = fill(std::move(work), result);
    co_await bound(std::move(filling));
    co_return std::move(*result);
  }

private:
  template <class T>
  static boost::asio::awaitable<void> fill(boost::asio::awaitable<T> work, std::optional<T>& result) {
    result.emplace(co_await std::move(work));
  }

  std::chrono::milliseconds allowance_;
  std::chrono::steady_clock::duration left_;
};

} // namespace vorantide::server
