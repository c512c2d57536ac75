/*
 * Checks that offloaded work runs on another thread while the awaiting coroutine continues on its
 * own, and that results, void and exceptions come back through the await. The test's thread runs
 * the context, so comparing thread ids is enough.
 */
#include "platform/async/offload.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace asio = boost::asio;
using vorantide::platform::async::offload;

TEST(Offload, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  asio::io_context io;
  std::thread::id callerThread, workerThread, resumedThread;
  int value = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        callerThread = std::this_thread::get_id();
        value = co_await offload([&] {
          workerThread = std::this_thread::get_id();
          return 42;
        });
        resumedThread = std::this_thread::get_id();
      },
      [](std::exception_ptr e) {
        // Rethrowing lets an unexpected failure leave io.run() and fail the test, where it would
        // otherwise be dropped.
        if (e) std::rethrow_exception(e);
      });
  io.run();
  EXPECT_EQ(value, 42);
  EXPECT_NE(workerThread, callerThread);
  EXPECT_EQ(resumedThread, callerThread);
}

TEST(Offload, CarriesExceptionsAndVoidResults) {
  asio::io_context io;
  bool ran = false;
  std::string caught;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await offload([&] { ran = true; });
        try {
          // The return type is spelled out because a lambda that only throws would count as void.
          co_await offload([]() -> int { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error& e) {
          caught = e.what();
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  EXPECT_TRUE(ran);
  EXPECT_EQ(caught, "boom");
}
