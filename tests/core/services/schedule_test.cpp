/*
 * Checks that schedule() starts captured, unblocked tasks newest first until three are running,
 * and asks the adapter for a session for each task it starts. CountingAdapter stands in for the
 * session host: it numbers its sessions, records the tasks it served and can fail on one chosen
 * call. The tests add tasks, drive the coroutine to its end with runAwaitable, then compare the
 * returned ids with the stored rows. A service from withAdapter and the fixture's own service work
 * on one ledger and projection, so what one writes the other reads.
 */
#include "service_fixture.h"

#include "core/session/session_adapter_error.h"

#include <gmock/gmock.h>

namespace vorantide::core::service_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Opens sessions "session-1", "session-2", ... and fails the call numbered `failOn`.
class CountingAdapter final : public AgentSessionAdapter {
public:
  explicit CountingAdapter(int failOn = 0) : failOn_(failOn) {}

  std::vector<std::string> startedFor;

  boost::asio::awaitable<std::string> startSession(std::string taskID) override {
    // The count starts at 1, so the default failOn of 0 never matches. A failing call uses up its
    // number but leaves no entry in startedFor, which therefore holds just the tasks that got a
    // session.
    if (++calls_ == failOn_) throw SessionAdapterError::connectionError("agent host unreachable");
    startedFor.push_back(taskID);
    co_return "session-" + std::to_string(calls_);
  }
  boost::asio::awaitable<std::string> sendCommand(std::string, std::string) override { co_return ""; }
  boost::asio::awaitable<SessionStatus> getStatus(std::string sessionID) override {
    co_return SessionStatus{.sessionID = sessionID, .state = "idle"};
  }
  boost::asio::awaitable<void> stopSession(std::string) override { co_return; }

private:
  int failOn_;
  int calls_ = 0;
};

class ScheduleTest : public ServiceTest {
protected:
  // Opens a second service over the fixture's project, so add() and row() can prepare and inspect
  // what this one schedules. Its clock shares the fixture's position, which keeps event times
  // moving forward across both services.
  VorantideService withAdapter(std::shared_ptr<AgentSessionAdapter> adapter) {
    return VorantideService::initialize(tmp_ / "proj", std::move(adapter)).withClock(clock_.clock());
  }
  std::vector<std::string> ids(const std::vector<TaskID>& list) {
    std::vector<std::string> out;
    for (const auto& id : list) out.push_back(id.rawValue());
    return out;
  }
};

TEST_F(ScheduleTest, FillsOnlyTheFreeSlotsNewestFirst) {
  for (int running = 0; running <= 4; ++running) {
    SCOPED_TRACE(running);
    // A new directory and adapter in each round restart the running count and the session numbers;
    // otherwise tasks from earlier rounds would take up slots.
    testing::TempDirectory dir;
    LedgerConfig::bootstrapSibling((dir / "proj").string());
    auto adapter = std::make_shared<CountingAdapter>();
    auto service = VorantideService::initialize(dir / "proj", adapter).withClock(clock_.clock());

    for (int i = 0; i < running; ++i) {
      service.startTask(service.addTask({.title = "running " + std::to_string(i)}));
    }
    std::vector<std::string> captured; // oldest first
    for (int i = 0; i < 5; ++i)
      captured.push_back(service.addTask({.title = "captured " + std::to_string(i)}).rawValue());

    auto started = ids(runAwaitable(service.schedule()));
    std::vector<std::string> expected;
    // The list is oldest first, so indexes run down from 4. With one task running there are 3 - 1
    // = 2 slots, giving captured[4] and captured[3]; with four running, max turns -1 into 0 and
    // nothing is expected.
    for (int i = 0; i < std::max(0, 3 - running); ++i) expected.push_back(captured[4 - i]);
    EXPECT_EQ(started, expected);
    EXPECT_EQ(adapter->startedFor, expected);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      auto task = service.getTask(TaskID(expected[i]));
      EXPECT_EQ(task->state, "running");
      EXPECT_EQ(task->sessionId, "session-" + std::to_string(i + 1));
    }
    // Four running tasks stay four: the limit holds back new starts but stops nothing already
    // started.
    EXPECT_EQ(service.queries().countRunning(), std::max(running, 3));
  }
}

// Event times are whole seconds: tasks added in one burst tie on their creation time. The newest
// of them still come first, in the live projection and in a rebuilt one alike.
TEST_F(ScheduleTest, ABurstWithinOneSecondIsNewestFirstLiveAndRebuilt) {
  // Replaces the stepping clock with a fixed instant, so the creation times cannot decide the
  // order.
  auto service = withAdapter(std::make_shared<CountingAdapter>()).withClock([] {
    return at(SteppingClock::kStart) + std::chrono::milliseconds(300);
  });
  std::vector<std::string> added; // oldest first
  for (int i = 0; i < 5; ++i) added.push_back(service.addTask({.title = "burst " + std::to_string(i)}).rawValue());
  // The blockers are named in the order 1, 3, 2, which matches neither creation order nor its
  // reverse. The expected 3, 2, 1 can then come only from sorting, not from the order of the
  // request.
  TaskID waiting = service.addTask(
      {.title = "waits for the burst", .blockedBy = {TaskID(added[1]), TaskID(added[3]), TaskID(added[2])}});

  auto listingIds = [&] {
    std::vector<std::vector<std::string>> out;
    for (auto state : {std::optional<std::string>{}, std::optional<std::string>{"captured"}}) {
      std::vector<std::string> ids;
      for (const auto& task : service.listTasks(state, std::nullopt)) ids.push_back(task.id);
      out.push_back(std::move(ids));
    }
    std::vector<std::string> blockers;
    for (const auto& blocker : service.linkContext(waiting).blockedBy) blockers.push_back(blocker.id);
    out.push_back(std::move(blockers));
    return out;
  };
  const std::vector<std::vector<std::string>> expected{
      {waiting.rawValue(), added[4], added[3], added[2], added[1], added[0]},
      {waiting.rawValue(), added[4], added[3], added[2], added[1], added[0]},
      {added[3], added[2], added[1]},
  };
  EXPECT_EQ(listingIds(), expected);
  service.rebuildProjection();
  EXPECT_EQ(listingIds(), expected) << "rebuilt";

  // The waiting task is the newest but blocked; the newest two of the burst fill the slots left.
  service.startTask(TaskID(added[0]));
  EXPECT_THAT(ids(runAwaitable(service.schedule())), ElementsAre(added[4], added[3]));
}

TEST_F(ScheduleTest, OnlyTasksWhoseBlockersAreAllDoneAreCandidates) {
  auto service = withAdapter(std::make_shared<CountingAdapter>());
  EXPECT_THAT(runAwaitable(service.schedule()), IsEmpty()) << "nothing captured";

  TaskID done = add("done blocker"), abandoned = add("abandoned blocker");
  service.completeTask(done, "ok");
  service.abandonTask(abandoned, "no");
  TaskID waitsOnAbandoned = add("waits on abandoned", {.blockedBy = {abandoned}});
  TaskID waitsOnDone = add("waits on done", {.blockedBy = {done}});
  // This task starts out unblocked; the next add links it from the other side, through blocks.
  TaskID waitsOnCaptured = add("waits on a captured task");
  TaskID blocker = add("captured blocker", {.blocks = {waitsOnCaptured}});

  // Two tasks start although three slots are free. An abandoned blocker does not count as done,
  // and neither does one that this same call has just set running, so waitsOnCaptured has to wait
  // too.
  EXPECT_THAT(ids(runAwaitable(service.schedule())), ElementsAre(blocker.rawValue(), waitsOnDone.rawValue()));
  EXPECT_EQ(row(waitsOnAbandoned).state, "captured");
  EXPECT_EQ(row(waitsOnCaptured).state, "captured");
}

TEST_F(ScheduleTest, AnAdapterFailureStopsTheCallAndKeepsWhatWasStarted) {
  auto adapter = std::make_shared<CountingAdapter>(2);
  auto service = withAdapter(adapter);
  // Newest first makes third the adapter's call 1 and second its call 2, which throws; first is
  // never reached.
  TaskID first = add("first"), second = add("second"), third = add("third");

  try {
    runAwaitable(service.schedule());
    FAIL() << "the adapter's error must end the call";
  } catch (const SessionAdapterError& e) {
    EXPECT_EQ(e, SessionAdapterError::connectionError("agent host unreachable"));
  }
  EXPECT_EQ(row(third).state, "running");
  EXPECT_EQ(row(third).sessionId, "session-1");
  // The start is stored before the adapter is asked, so a failed session leaves the task running
  // without a session id instead of returning it to captured.
  EXPECT_EQ(row(second).state, "running") << "started before its session failed";
  EXPECT_EQ(row(second).sessionId, std::nullopt);
  EXPECT_EQ(row(first).state, "captured");
  EXPECT_FALSE(fs::exists(lockPath()));

  // Session ids live in the projection only: a rebuild keeps the started state, not the session.
  service.rebuildProjection();
  EXPECT_EQ(row(third).state, "running");
  EXPECT_EQ(row(third).sessionId, std::nullopt);
}

TEST_F(ScheduleTest, TheDefaultAdapterIsAStubOfItsOwn) {
  add("task");
  auto started = runAwaitable(service().schedule());
  ASSERT_EQ(started.size(), 1u);
  auto session = row(started[0]).sessionId;
  ASSERT_TRUE(session);
  EXPECT_THAT(*session, ::testing::MatchesRegex("stub-session-[0-9A-F]{8}"));

  auto status = runAwaitable(service().sessionAdapter()->getStatus(*session));
  EXPECT_EQ(status.state, "idle");
  // The new service reads the same ledger, yet its adapter does not know the session: sessions
  // belong to the adapter object, not to the project.
  auto other = VorantideService::initialize(tmp_ / "proj", nullptr);
  EXPECT_THROW(runAwaitable(other.sessionAdapter()->getStatus(*session)), SessionAdapterError)
      << "two services made without an adapter do not share sessions";
  EXPECT_EQ(service().withClock(clock_.clock()).sessionAdapter(), service().sessionAdapter()) << "copies share it";
}

} // namespace
} // namespace vorantide::core::service_test
