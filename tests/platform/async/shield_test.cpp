#include "platform/async/shield.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using vorantide::platform::async::shield;
using vorantide::platform::async::ShieldGrace;
using namespace std::chrono_literals;

namespace {

// A context run by `count` threads of its own until the object goes.
class Threads {
public:
  explicit Threads(int count) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~Threads() {
    work_.reset();
    for (auto& thread : threads_) thread.join();
  }
  asio::io_context io;

private:
  asio::executor_work_guard<asio::io_context::executor_type> work_{io.get_executor()};
  std::vector<std::thread> threads_;
};

// Waits for an operation released by `release`, then answers `value`, or throws what its own
// cancellation makes of the wait.
asio::awaitable<int> answerWhenReleased(std::shared_ptr<asio::steady_timer> release, int value) {
  boost::system::error_code ignored;
  auto untilReleased = asio::redirect_error(asio::use_awaitable, ignored);
  co_await release->async_wait(untilReleased);
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw std::runtime_error("operation cancelled");
  co_return value;
}

asio::awaitable<int> failing() {
  throw std::runtime_error("refused");
  co_return 0;
}

// What the caller saw: the shielded value or failure, and whether its next co_await threw.
struct Seen {
  int value = -1;
  std::string failure;
  bool nextAwaitThrew = false;
};

asio::awaitable<Seen> callShielded(asio::awaitable<int> operation, ShieldGrace& grace) {
  Seen seen;
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  try {
    seen.value = co_await shield(here, std::move(operation), grace);
  } catch (const std::runtime_error& error) {
    seen.failure = error.what();
  }
  try {
    asio::steady_timer soon(here, 0ms);
    co_await soon.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    seen.nextAwaitThrew = true;
  }
  co_return seen;
}

asio::awaitable<int> callOn(asio::any_io_executor where, int value) {
  ShieldGrace grace{1s};
  auto release = std::make_shared<asio::steady_timer>(where, 0ms);
  asio::awaitable<int> operation = answerWhenReleased(release, value);
  co_return co_await shield(where, std::move(operation), grace);
}

} // namespace

TEST(Shield, GivesTheOperationsValueOrRethrowsItsFailure) {
  Threads threads(1);
  ShieldGrace grace{1s};
  auto release = std::make_shared<asio::steady_timer>(threads.io, 0ms);
  Seen answered =
      asio::co_spawn(threads.io, callShielded(answerWhenReleased(release, 7), grace), asio::use_future).get();
  EXPECT_EQ(answered.value, 7);
  EXPECT_FALSE(answered.nextAwaitThrew);
  Seen refused = asio::co_spawn(threads.io, callShielded(failing(), grace), asio::use_future).get();
  EXPECT_EQ(refused.failure, "refused");
  EXPECT_FALSE(refused.nextAwaitThrew);
  EXPECT_FALSE(grace.until);
}

// Cancelled before or while it waits, the caller still gets the answer that comes within the grace,
// and stays cancelled afterwards.
TEST(Shield, TheCallersCancellationWaitsForAnAnswerWithinTheGrace) {
  for (const bool beforeStart : {true, false}) {
    SCOPED_TRACE(beforeStart ? "cancelled before it began" : "cancelled while it waited");
    Threads threads(1);
    ShieldGrace grace{1h};
    auto release = std::make_shared<asio::steady_timer>(threads.io, asio::steady_timer::time_point::max());
    asio::cancellation_signal cancel;
    std::promise<Seen> seen;
    auto caller = [&]() -> asio::awaitable<void> {
      // As a caller that must reach the shield though it may be cancelled already.
      co_await asio::this_coro::throw_if_cancelled(false);
      if (beforeStart) {
        cancel.emit(asio::cancellation_type::terminal);
      } else {
        asio::post(threads.io, [&] { cancel.emit(asio::cancellation_type::terminal); });
      }
      asio::awaitable<int> operation = answerWhenReleased(release, 7);
      Seen what = co_await callShielded(std::move(operation), grace);
      seen.set_value(what);
    };
    asio::co_spawn(threads.io, caller(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    // The grace starts at the cancellation; only then is the operation let go.
    while (!asio::post(threads.io, asio::use_future([&] { return grace.until.has_value(); })).get()) {
      std::this_thread::yield();
    }
    asio::post(threads.io, [release] { release->cancel(); });
    Seen what = seen.get_future().get();
    EXPECT_EQ(what.value, 7);
    EXPECT_TRUE(what.nextAwaitThrew);
  }
}

// Past the grace the operation is cancelled, and its own failure is what the caller sees.
TEST(Shield, TheGraceEndsWithTheOperationCancelled) {
  Threads threads(1);
  ShieldGrace grace{10ms};
  auto release = std::make_shared<asio::steady_timer>(threads.io, asio::steady_timer::time_point::max());
  asio::cancellation_signal cancel;
  auto caller = [&]() -> asio::awaitable<Seen> {
    co_await asio::this_coro::throw_if_cancelled(false);
    cancel.emit(asio::cancellation_type::terminal);
    asio::awaitable<int> operation = answerWhenReleased(release, 7);
    co_return co_await callShielded(std::move(operation), grace);
  };
  Seen seen = asio::co_spawn(threads.io, caller(), asio::bind_cancellation_slot(cancel.slot(), asio::use_future)).get();
  EXPECT_EQ(seen.failure, "operation cancelled");
  EXPECT_TRUE(seen.nextAwaitThrew);
}

// Two threads run the caller's context and the operation completes on a third: the completion
// and the waiting caller meet on different threads, and each caller still wakes for its answer.
TEST(Shield, CallersOnAContextOfManyThreadsEachWakeForTheirAnswer) {
  Threads callers(4);
  Threads operations(1);
  constexpr int kCalls = 2000;
  std::vector<std::future<int>> answers;
  for (int i = 0; i < kCalls; ++i) {
    answers.push_back(asio::co_spawn(callers.io, callOn(operations.io.get_executor(), i), asio::use_future));
  }
  for (int i = 0; i < kCalls; ++i) {
    // A lost wake-up leaves its caller waiting for ever; the bound only turns that into a failure.
    ASSERT_EQ(answers[i].wait_for(60s), std::future_status::ready) << "call " << i << " never woke";
    EXPECT_EQ(answers[i].get(), i);
  }
}
