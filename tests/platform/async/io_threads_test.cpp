#include "platform/async/io_threads.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using vorantide::platform::async::IoThreads;

namespace {

// The thread that runs a handler posted to each context, in the order of the contexts (a
// default id for one that is not run).
std::vector<std::thread::id> runnersOf(IoThreads& threads) {
  std::vector<std::future<std::thread::id>> answers;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    auto answer = std::make_shared<std::promise<std::thread::id>>();
    answers.push_back(answer->get_future());
    asio::post(threads.context(i), [answer] { answer->set_value(std::this_thread::get_id()); });
  }
  std::vector<std::thread::id> runners;
  for (auto& answer : answers) {
    // A context nobody runs never answers; a minute only turns that hang into a failure.
    if (answer.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      ADD_FAILURE() << "context " << runners.size() << " is not run";
      runners.emplace_back();
      continue;
    }
    runners.push_back(answer.get());
  }
  return runners;
}

} // namespace

// What lives on one context is only ever touched by one thread: each context has a thread of its
// own, the same one for as long as it runs, idle spells included.
TEST(IoThreads, EachContextRunsOnAThreadOfItsOwnUntilStopped) {
  IoThreads threads(3);
  ASSERT_EQ(threads.size(), 3u);
  const std::vector<std::thread::id> first = runnersOf(threads);
  EXPECT_EQ(std::set<std::thread::id>(first.begin(), first.end()).size(), 3u);
  EXPECT_EQ(std::set<std::thread::id>(first.begin(), first.end()).count(std::this_thread::get_id()), 0u);
  // Every context was out of work in between: its thread still runs it.
  EXPECT_EQ(runnersOf(threads), first);

  ASSERT_EQ(threads.executors().size(), 3u);
  ASSERT_EQ(threads.contexts().size(), 3u);
  for (std::size_t i = 0; i < threads.size(); ++i) {
    EXPECT_EQ(threads.contexts()[i], &threads.context(i));
    EXPECT_TRUE(threads.executors()[i] == threads.context(i).get_executor());
  }

  IoThreads none(0);
  EXPECT_EQ(none.size(), 1u);
  EXPECT_EQ(runnersOf(none).size(), 1u);
}

// Stopping does not wait for work still pending (an hour-long timer here): it is abandoned, its
// handler never runs and what it holds is released with the contexts.
TEST(IoThreads, StopAbandonsPendingWorkAndReleasesItWithTheContexts) {
  auto held = std::make_shared<int>(0);
  std::atomic<bool> ran{false};
  {
    IoThreads threads(2);
    std::optional<asio::steady_timer> timer; // gone before the contexts, after their threads
    std::promise<void> armed;
    asio::post(threads.context(1), [&, held] {
      timer.emplace(threads.context(1), std::chrono::hours(1));
      timer->async_wait([held, &ran](const boost::system::error_code&) { ran = true; });
      armed.set_value();
    });
    armed.get_future().wait();
    threads.stop();
    threads.stop();
    EXPECT_FALSE(ran);
    EXPECT_GT(held.use_count(), 1); // the waiting handler, kept by its stopped context
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(held.use_count(), 1);
}
