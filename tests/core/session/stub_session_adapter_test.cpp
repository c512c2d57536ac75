/*
 * Drives the stub adapter through its coroutine calls: start, send, status and stop. Most calls
 * run alone on a short-lived context, so whatever a test sees from one call to the next is kept by
 * the stub and not by the context. The tests of the pause put several coroutines, or a command and
 * its cancellation, on one shared context, because they need something to happen while a command
 * is still waiting. Errors are compared as whole values, session id included.
 */
#include "core/session/stub_session_adapter.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <regex>

using namespace vorantide::core;
namespace asio = boost::asio;

namespace {

// Runs one coroutine to its end on a fresh single-threaded context.
template <class T>
T run(asio::awaitable<T> work) {
  asio::io_context context;
  // The future takes the coroutine's value or its exception. Since run() returns only when the
  // work is done, get() does not block, and it rethrows here what the coroutine threw.
  auto result = asio::co_spawn(context, std::move(work), asio::use_future);
  context.run();
  return result.get();
}

// Returns the adapter error a call ends with, for comparison. It takes a callable, not a started
// call, so that the closure and its captures outlive the coroutine; an exception of another type
// passes through to the test.
SessionAdapterError errorOf(std::function<asio::awaitable<void>()> call) {
  try {
    run(call());
  } catch (const SessionAdapterError& e) {
    return e;
  }
  // Reached only if the call succeeded. The failure is recorded here, and the value returned
  // merely lets the caller's comparison go on.
  ADD_FAILURE() << "no SessionAdapterError";
  return SessionAdapterError::commandFailed("none");
}

const std::string kReplyToLs =
    "Mock response to command: \"ls\"\nStatus: Command executed successfully\nOutput: [Simulated output]";

} // namespace

TEST(StubSessionAdapterTest, UnknownOrStoppedSessionsAreNotFound) {
  StubSessionAdapter stub;
  std::string stopped = run(stub.startSession("VT-0001"));
  run(stub.stopSession(stopped));
  for (const std::string& id : {std::string("never-started"), stopped}) {
    const auto notFound = SessionAdapterError::sessionNotFound(id);
    EXPECT_EQ(errorOf([&]() -> asio::awaitable<void> {
                // Awaiting takes the awaitable over, and it can only be moved, so a named one
                // needs std::move.
                auto call = stub.sendCommand(id, "ls");
                co_await std::move(call);
              }),
              notFound);
    EXPECT_EQ(errorOf([&]() -> asio::awaitable<void> {
                auto call = stub.getStatus(id);
                co_await std::move(call);
              }),
              notFound);
    EXPECT_EQ(errorOf([&]() -> asio::awaitable<void> {
                auto call = stub.stopSession(id);
                co_await std::move(call);
              }),
              notFound);
  }
}

TEST(StubSessionAdapterTest, CommandsAndStatus) {
  StubSessionAdapter stub;
  std::string id = run(stub.startSession("VT-0001"));
  // The prefix has 13 characters and the suffix 8 uppercase hex digits, which gives the 21 checked
  // below.
  EXPECT_TRUE(std::regex_match(id, std::regex("stub-session-[0-9A-F]{8}")));
  EXPECT_EQ(id.size(), 21u);

  // Two clock readings enclose the call, so the status must carry a time taken during it and not,
  // say, the time of an earlier change.
  auto before = vorantide::platform::time::now();
  SessionStatus fresh = run(stub.getStatus(id));
  EXPECT_EQ(fresh.sessionID, id);
  EXPECT_EQ(fresh.state, "idle");
  EXPECT_EQ(fresh.lastOutput, std::nullopt);
  EXPECT_GE(fresh.timestamp, before);
  EXPECT_LE(fresh.timestamp, vorantide::platform::time::now());

  EXPECT_EQ(run(stub.sendCommand(id, "ls")), kReplyToLs);
  SessionStatus afterLs = run(stub.getStatus(id));
  EXPECT_EQ(afterLs.state, "idle");
  // The status keeps the command's text, not the reply, and the next command replaces it instead
  // of adding to it.
  EXPECT_EQ(afterLs.lastOutput, "Last command: ls");

  run(stub.sendCommand(id, "git status"));
  EXPECT_EQ(run(stub.getStatus(id)).lastOutput, "Last command: git status");
}

TEST(StubSessionAdapterTest, CopiesShareSessionsSeparateStubsDoNot) {
  StubSessionAdapter one;
  // Copied before any session exists: the copy can know the id below only if both objects use the
  // same sessions, not a snapshot.
  StubSessionAdapter copy = one;
  StubSessionAdapter other;
  std::string id = run(one.startSession("VT-0001"));
  EXPECT_EQ(run(copy.getStatus(id)).state, "idle");
  EXPECT_EQ(errorOf([&]() -> asio::awaitable<void> {
              auto call = other.getStatus(id);
              co_await std::move(call);
            }),
            SessionAdapterError::sessionNotFound(id));
  EXPECT_NE(run(one.startSession("VT-0001")), id); // a new id every time
}

// On one thread: the command coroutine runs up to its pause, then the observer runs while the
// command is still paused. Had the pause blocked the thread, the observer would only see "idle".
TEST(StubSessionAdapterTest, OtherCallersGoOnDuringThePause) {
  StubSessionAdapter stub;
  std::string watched = run(stub.startSession("VT-0001"));
  std::string stoppedMidway = run(stub.startSession("VT-0002"));

  // The three coroutines need one common context; run() would finish each call before the next
  // began.
  asio::io_context context;
  auto reply = asio::co_spawn(context, stub.sendCommand(watched, "ls"), asio::use_future);
  auto reply2 = asio::co_spawn(context, stub.sendCommand(stoppedMidway, "make"), asio::use_future);
  auto observed = asio::co_spawn(
      context,
      [&]() -> asio::awaitable<std::pair<SessionStatus, std::string>> {
        auto status = stub.getStatus(watched);
        SessionStatus during = co_await std::move(status);
        // Stops the second session while its own command is paused, so that command later resumes
        // with its session gone.
        auto stop = stub.stopSession(stoppedMidway);
        co_await std::move(stop);
        auto start = stub.startSession("VT-0003");
        std::string started = co_await std::move(start);
        co_return std::pair{during, started};
      },
      asio::use_future);
  context.run();

  auto [during, started] = observed.get();
  EXPECT_EQ(during.state, "running");
  EXPECT_EQ(during.lastOutput, "Last command: ls");
  EXPECT_EQ(reply.get(), kReplyToLs);
  // The command still gets its normal reply although its session was stopped midway.
  EXPECT_TRUE(reply2.get().starts_with("Mock response to command: \"make\"\n"));
  EXPECT_EQ(run(stub.getStatus(watched)).state, "idle");
  // The second update found no entry: the stopped session stays removed.
  EXPECT_EQ(errorOf([&]() -> asio::awaitable<void> {
              auto call = stub.getStatus(stoppedMidway);
              co_await std::move(call);
            }),
            SessionAdapterError::sessionNotFound(stoppedMidway));
  EXPECT_EQ(run(stub.getStatus(started)).state, "idle");
}

TEST(StubSessionAdapterTest, CancelledPauseFailsAndLeavesTheSessionRunning) {
  StubSessionAdapter stub;
  std::string id = run(stub.startSession("VT-0001"));
  asio::io_context context;
  asio::cancellation_signal cancel;
  auto reply = asio::co_spawn(context, stub.sendCommand(id, "ls"),
                              asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // Posted behind the command's first step, so the signal arrives when the command is already in
  // its pause, not before it has begun.
  asio::post(context, [&] { cancel.emit(asio::cancellation_type::terminal); });
  context.run();
  try {
    reply.get();
    FAIL() << "the command should be cancelled";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  SessionStatus status = run(stub.getStatus(id));
  // A cancelled call does not reach the change back to "idle" that a finished one makes, so the
  // state and the command recorded before the pause remain.
  EXPECT_EQ(status.state, "running");
  EXPECT_EQ(status.lastOutput, "Last command: ls");
}
