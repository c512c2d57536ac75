// The creation queue's semaphore: turns in arrival order, a cancelled waiter leaves the queue
// without losing a permit, and the limit holds across threads.

#include "platform/async/async_semaphore.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorantide::platform::async {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Permit = AsyncSemaphore::Permit;

// Runs the io_context until nothing is ready to run (waiters stay parked).
void settle(asio::io_context& io) {
  // A context that ran out of work counts as stopped, and poll() would then return at once without
  // running anything. Restarting first lets a test settle the same context repeatedly.
  io.restart();
  io.poll();
}

TEST(AsyncSemaphore, WaitersAreServedInArrivalOrderAsPermitsComeBack) {
  asio::io_context io;
  AsyncSemaphore turns(1);
  std::vector<std::string> order;
  // Keeps the permit outside the coroutine, which ends at once, so that the test decides with
  // reset() when it goes back.
  std::optional<Permit> held;
  asio::co_spawn(
      io, [&]() -> awaitable<void> { held.emplace(co_await turns.acquire()); }, asio::detached);
  settle(io);
  ASSERT_TRUE(held);
  // Declared after the semaphore and so destroyed before it: the last permit, still held at the
  // end, returns to a living semaphore.
  std::vector<std::optional<Permit>> granted(3);
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> awaitable<void> {
          // The index is captured by value because the loop is over before these coroutines first
          // run.
          granted[i].emplace(co_await turns.acquire());
          order.push_back(std::to_string(i));
        },
        asio::detached);
  }
  settle(io);
  EXPECT_EQ(turns.waiting(), 3u);
  EXPECT_TRUE(order.empty());
  for (int i = 0; i < 3; ++i) {
    // Each round gives back the permit of the current holder: the first one for 0, then that of
    // waiter 0 for 1 and of waiter 1 for 2. One returned permit must wake exactly one waiter.
    if (i == 0)
      held.reset();
    else
      granted[i - 1].reset();
    settle(io);
    EXPECT_EQ(order.size(), static_cast<std::size_t>(i + 1));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(turns.waiting(), 0u);
}

// A waiter cancelled while it waits (a deadline raced with it) leaves the queue, and the permit
// given back later goes to the next caller, not to the departed one.
TEST(AsyncSemaphore, ACancelledWaiterLeavesTheQueueAndLosesNoPermit) {
  asio::io_context io;
  AsyncSemaphore turns(1);
  std::optional<Permit> held;
  asio::co_spawn(
      io, [&]() -> awaitable<void> { held.emplace(co_await turns.acquire()); }, asio::detached);
  settle(io);

  asio::cancellation_signal signal;
  std::optional<std::string> outcome;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        try {
          Permit permit = co_await turns.acquire();
          outcome = "granted";
        } catch (const boost::system::system_error& e) {
          outcome = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
        }
      },
      asio::bind_cancellation_slot(signal.slot(), asio::detached));
  settle(io);
  EXPECT_EQ(turns.waiting(), 1u);
  signal.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_EQ(outcome, "aborted");
  EXPECT_EQ(turns.waiting(), 0u);

  // Had the cancelled waiter kept its place, this permit would go to it and the new caller below
  // would stay parked.
  held.reset();
  bool granted = false;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        Permit permit = co_await turns.acquire();
        granted = true;
      },
      asio::detached);
  settle(io);
  EXPECT_TRUE(granted);
}

TEST(AsyncSemaphore, NoMoreHoldersThanPermitsAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kCallers = 400;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int i = 0; i < kThreads; ++i) contexts.push_back(std::make_unique<asio::io_context>());
  AsyncSemaphore turns(2);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  for (int i = 0; i < kCallers; ++i) {
    // Spreads the callers evenly, 100 to each context. Every context is run by one thread, so
    // contention between threads comes from the shared semaphore.
    asio::io_context& io = *contexts[i % kThreads];
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          Permit permit = co_await turns.acquire();
          int now = ++inside;
          int seen = most.load();
          // Raises the recorded maximum to this count. A failed exchange reloads the value seen,
          // so the loop also ends when another thread has stored an equal or higher one.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {}
          // Hold the permit across a hop, so that holders overlap.
          const auto executor = co_await asio::this_coro::executor;
          co_await asio::post(executor, asio::use_awaitable);
          // Counted out before the permit goes back at the end of the scope. In the other order
          // the next holder could enter first, and the count could read 3 with only two permits
          // out.
          --inside;
          ++done;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  // All callers are spawned before any thread starts, so run() finds work at once.
  for (auto& io : contexts) threads.emplace_back([&io] { io->run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), kCallers);
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(turns.waiting(), 0u);
}

} // namespace
} // namespace vorantide::platform::async
