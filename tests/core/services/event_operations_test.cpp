/*
 * Checks that a service operation appends the right events to the ledger and that the projection
 * ends up as those events say. A table pairs each operation with the events it should produce; one
 * test runs the whole table on fresh tasks, and another runs it against a lock held by someone
 * else. The remaining tests call the service directly for what a table can't show: resulting rows,
 * unknown tasks, the order of link checks, blockers and stale locks. Most compare the ledger, the
 * projection dump and the lock file before and after a call, so setup has to come before the
 * snapshot or the peeked time.
 */
#include "service_fixture.h"

#include <gmock/gmock.h>

#include <functional>

namespace vorantide::core::service_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class EventOperationsTest : public ServiceTest {
protected:
  // Each operation, on task `a` (with `b` as the other task where one is needed).
  struct Operation {
    // Serves as the trace label and also as a key: the foreign-lock test leaves out linkSession by
    // comparing this text, so renaming that entry would put it among the operations expected to
    // fail.
    const char* name;
    // The table's generic lambdas become callable through this one signature. An entry that needs
    // only one task leaves its last parameter unnamed.
    std::function<void(const VorantideService&, const TaskID& a, const TaskID& b)> run;
    // The events it must append, at time t.
    std::function<std::vector<Event>(const TaskID& a, const TaskID& b, Timestamp t)> events;
  };

  // Built anew on each call. Entries don't depend on each other, since the append test gives every
  // entry its own pair of tasks, so a new operation can be added at any position.
  static std::vector<Operation> operations() {
    using E = std::vector<Event>;
    // Captured by value in the recordWorkLog lambdas, because they are returned and run after this
    // local is gone; a reference capture would dangle.
    const WorkLogEntry entry{at(1'700'000'000), "refactored", GitStats{{"a.cpp"}, 3, 1}};
    return {
        {"linkTasks", [](auto& s, auto& a, auto& b) { s.linkTasks(a, TaskLinkType::blocks, b); },
         [](auto& a, auto& b, Timestamp t) {
           // The event keeps the relation as the caller phrased it. Turning "a blocks b" into a
           // blockedBy row for b happens in the projection, not in the ledger.
           return E{Event::TaskLinked{a, TaskLinkType::blocks, b, t}};
         }},
        {"unlinkTasks", [](auto& s, auto& a, auto& b) { s.unlinkTasks(a, TaskLinkType::blockedBy, b); },
         [](auto& a, auto& b, Timestamp t) {
           return E{Event::TaskUnlinked{a, TaskLinkType::blockedBy, b, t}};
         }},
        {"submitForConfirmation",
         [](auto& s, auto& a, auto&) {
           // The blanks around the plan and the empty change are deliberate input: the expected
           // event holds both unchanged, so trimming the text or dropping empty changes would fail
           // here.
           s.submitForConfirmation(a, " plan ", {"x", ""});
         },
         [](auto& a, auto&, Timestamp t) {
           return E{Event::TaskWaitingForConfirmation{a, " plan ", {"x", ""}, t}};
         }},
        {"approveConfirmation", [](auto& s, auto& a, auto&) { s.approveConfirmation(a); },
         [](auto& a, auto&, Timestamp t) {
           return E{Event::ConfirmationApproved{a, t}};
         }},
        {"rejectConfirmation", [](auto& s, auto& a, auto&) { s.rejectConfirmation(a, "too big"); },
         [](auto& a, auto&, Timestamp t) {
           return E{Event::ConfirmationRejected{a, "too big", t}};
         }},
        {"completeTask", [](auto& s, auto& a, auto&) { s.completeTask(a, "shipped"); },
         [](auto& a, auto&, Timestamp t) {
           return E{Event::TaskCompleted{a, "shipped", t}};
         }},
        {"abandonTask", [](auto& s, auto& a, auto&) { s.abandonTask(a, "moot"); },
         [](auto& a, auto&, Timestamp t) {
           return E{Event::TaskAbandoned{a, "moot", t}};
         }},
        {"blockTask", [](auto& s, auto& a, auto&) { s.blockTask(a, "CI down"); },
         [](auto& a, auto&, Timestamp t) {
           return E{Event::TaskBlocked{a, "CI down", t}};
         }},
        {"pauseTask", [](auto& s, auto& a, auto&) { s.pauseTask(a, "later"); },
         [](auto& a, auto&, Timestamp t) {
           return E{Event::TaskPaused{a, "later", t}};
         }},
        {"resetTask", [](auto& s, auto& a, auto&) { s.resetTask(a); },
         [](auto& a, auto&, Timestamp t) {
           return E{Event::TaskReset{a, t}};
         }},
        {"setTodayTag", [](auto& s, auto& a, auto&) { s.setTodayTag(a); },
         [](auto& a, auto&, Timestamp t) {
           return E{Event::TodayTagSet{a, t}};
         }},
        {"clearTodayTag", [](auto& s, auto& a, auto&) { s.clearTodayTag(a); },
         [](auto& a, auto&, Timestamp t) {
           return E{Event::TodayTagCleared{a, t}};
         }},
        {"updateTaskPriority", [](auto& s, auto& a, auto&) { s.updateTaskPriority(a, Priority::p0); },
         [](auto& a, auto&, Timestamp t) {
           return E{Event::TaskPriorityUpdated{a, Priority::p0, t}};
         }},
        {"updateTaskState", [](auto& s, auto& a, auto&) { s.updateTaskState(a, TaskState::done); },
         [](auto& a, auto&, Timestamp t) {
           return E{Event::TaskStateUpdated{a, TaskState::done, t}};
         }},
        {"updateTaskProject", [](auto& s, auto& a, auto&) { s.updateTaskProject(a, "alderwick"); },
         [](auto& a, auto&, Timestamp t) {
           return E{Event::TaskProjectUpdated{a, "alderwick", t}};
         }},
        {"updateTaskBody", [](auto& s, auto& a, auto&) { s.updateTaskBody(a, "new body"); },
         [](auto& a, auto&, Timestamp t) {
           return E{Event::TaskBodyUpdated{a, "new body", t}};
         }},
        {"updateTaskCreator", [](auto& s, auto& a, auto&) { s.updateTaskCreator(a, std::nullopt); },
         [](auto& a, auto&, Timestamp t) {
           // Clearing the creator is an event of its own with an empty value, not an absence of
           // events.
           return E{Event::TaskCreatorUpdated{a, std::nullopt, t}};
         }},
        {"updateTaskAssignee", [](auto& s, auto& a, auto&) { s.updateTaskAssignee(a, "zoe"); },
         [](auto& a, auto&, Timestamp t) {
           return E{Event::TaskAssigneeUpdated{a, "zoe", t}};
         }},
        {"recordWorkLog", [entry](auto& s, auto& a, auto&) { s.recordWorkLog(a, entry); },
         [entry](auto& a, auto&, Timestamp t) {
           return E{Event::WorkLogRecorded{a, entry, t}};
         }},
        {"startTask", [](auto& s, auto& a, auto&) { s.startTask(a); },
         [](auto& a, auto&, Timestamp t) {
           // The only entry with two events. Both are built with the same t and compared in order,
           // so queued must be written before started and the clock must not give them different
           // times.
           return E{Event::TaskQueued{a, t}, Event::TaskStarted{a, t}};
         }},
        {"linkSession", [](auto& s, auto& a, auto&) { s.linkSession(a, "stub-session-0000ABCD"); },
         [](auto& a, auto&, Timestamp t) {
           return E{Event::TaskSessionLinked{a, "stub-session-0000ABCD", t}};
         }},
    };
  }
};

// Each operation appends exactly its events, with one time read after the lock, leaves no lock
// behind, and changes the projection as applying those events does.
TEST_F(EventOperationsTest, EachOperationAppendsItsEventsAndAppliesThem) {
  for (const auto& op : operations()) {
    SCOPED_TRACE(op.name);
    // Given a creator so that updateTaskCreator with nullopt has a value to clear.
    TaskID a = add(std::string("A for ") + op.name, {.creator = "ann"});
    TaskID b = add(std::string("B for ") + op.name);
    // Leaves a pending plan on the task, so approveConfirmation and rejectConfirmation have
    // something to decide. Every other operation therefore also starts from a task that is waiting
    // for confirmation.
    service().submitForConfirmation(a, "earlier plan", {});
    // Counted after the setup calls, so that their events stay out of the comparison below.
    const std::size_t before = ledgerEvents().size();

    // Peeked after the setup and directly before the operation, because the expected events must
    // carry exactly this time.
    Timestamp t = clock_.peek();
    op.run(service(), a, b);

    auto events = ledgerEvents();
    auto expected = op.events(a, b, t);
    // Must be an ASSERT: the slice below starts at offset before, which is only valid when the
    // ledger has not shrunk. For the first entry before is 3 (two creations and a plan), so
    // linkTasks must bring the total to 4 and the slice is the element at index 3.
    ASSERT_EQ(events.size(), before + expected.size());
    EXPECT_EQ(std::vector<Event>(events.begin() + static_cast<std::ptrdiff_t>(before), events.end()), expected);
    EXPECT_FALSE(fs::exists(lockPath()));
  }
  // The live projection is what the ledger's events give: a rebuild changes nothing.
  std::string live = dumpProjection(projection());
  service().rebuildProjection();
  EXPECT_EQ(dumpProjection(projection()), live);
}

// One continuous story on two tasks: each step relies on the state left by the one before, so
// steps can't be reordered or removed on their own.
TEST_F(EventOperationsTest, ProjectionChangesOfTheOperations) {
  TaskID a = add("A"), b = add("B");

  Timestamp t = clock_.peek();
  service().startTask(a);
  EXPECT_EQ(row(a).state, "running");
  EXPECT_EQ(row(a).updatedAt, t);

  service().updateTaskState(a, TaskState::done);
  EXPECT_EQ(row(a).state, "done") << "any state may follow any state";

  service().linkTasks(a, TaskLinkType::blocks, b);
  // "A blocks B" is read back from the side of the waiting task, as B blockedBy A. The query
  // expects this to be the only link.
  EXPECT_EQ(scalar(projection(), "SELECT task_id || ' ' || relation || ' ' || linked_task_id FROM task_links"),
            "VT-0002 blockedBy VT-0001");
  // Removes the link using the opposite wording from the one that made it, which works because
  // both describe the same row.
  service().unlinkTasks(b, TaskLinkType::blockedBy, a);
  EXPECT_EQ(scalar(projection(), "SELECT COUNT(*) FROM task_links"), "0");
  service().unlinkTasks(b, TaskLinkType::blockedBy, a);
  EXPECT_TRUE(ledgerEvents().back().is<Event::TaskUnlinked>()) << "unlinking an absent link is recorded too";

  service().submitForConfirmation(b, "plan", {"one", "two"});
  EXPECT_EQ(row(b).state, "waitingForConfirmation");
  service().rejectConfirmation(b, "no");
  // The rejected plan keeps its row, with the reason added and the changes as a JSON array. No
  // other task has a plan here, so the query needs no filter.
  EXPECT_EQ(scalar(projection(), "SELECT status || ' ' || rejection_reason || ' ' || changes FROM confirmations"),
            R"(rejected no ["one","two"])");

  service().updateTaskCreator(b, "carl");
  EXPECT_EQ(row(b).creator, "carl");
  service().updateTaskCreator(b, std::nullopt);
  EXPECT_EQ(row(b).creator, std::nullopt);
  // Kept in a named variable because the pointer taken from its last element is used further down.
  const std::vector<Event> afterClearing = ledgerEvents();
  const auto* cleared = afterClearing.back().getIf<Event::TaskCreatorUpdated>();
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->creator, std::nullopt);
  EXPECT_EQ(readFile(eventsDir() / "2025-03-01.jsonl").find("\"creator\":null"), std::string::npos)
      << "an absent creator is left out of the line";

  Timestamp doneAt = clock_.peek();
  // The returned row already shows the completion, including its time; for a task without a row
  // the same call returns nullopt.
  auto completed = service().completeTask(b, "merged");
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->state, "done");
  EXPECT_EQ(completed->updatedAt, doneAt);
}

TEST_F(EventOperationsTest, UnknownTasksAreAcceptedUnlessTheEventNeedsTheirRow) {
  TaskID known = add("Known");
  TaskID unknown("VT-0500");
  const std::string before = dumpProjection(projection());

  service().updateTaskState(unknown, TaskState::done);
  service().setTodayTag(unknown);
  EXPECT_EQ(service().completeTask(unknown, "never existed"), std::nullopt);
  // One creation plus the state change, the tag and the completion of the unknown task.
  EXPECT_THAT(ledgerEvents(), SizeIs(4)) << "the events are appended";
  EXPECT_EQ(dumpProjection(projection()), before) << "and change nothing";

  // A plan or a work log refers to the task's row: refused before anything is written, so that
  // no line can stop a later rebuild.
  auto plan = errorOf<ServiceError>([&] { service().submitForConfirmation(unknown, "plan", {}); });
  auto work = errorOf<ServiceError>([&] {
    service().recordWorkLog(unknown, WorkLogEntry{at(1'700'000'000), "did things", std::nullopt});
  });
  ASSERT_TRUE(plan);
  ASSERT_TRUE(work);
  EXPECT_EQ(*plan, ServiceError::taskNotFound("VT-0500"));
  EXPECT_EQ(*work, ServiceError::taskNotFound("VT-0500"));
  EXPECT_THAT(ledgerEvents(), SizeIs(4));
  EXPECT_FALSE(fs::exists(lockPath()));

  // Replays the three events that name a task without a row: they must be as harmless in a rebuild
  // as they were live.
  service().rebuildProjection();
  EXPECT_EQ(dumpProjection(projection()), before);
  // The same entry is accepted for a task that exists, so the refusal above came from the missing
  // row and not from the entry.
  EXPECT_NO_THROW(service().recordWorkLog(known, WorkLogEntry{at(1'700'000'000), "did things", std::nullopt}));
}

TEST_F(EventOperationsTest, LinkChecksComeBeforeTheLockInTheirOrder) {
  TaskID a = add("A");
  TaskID missingA("VT-0100"), missingB("VT-0200");
  struct Case {
    const char* name;
    std::function<void()> call;
    ServiceError expected;
  };
  // Expected even for an id without a row, which shows that the self check runs before the lookup.
  const ServiceError self = ServiceError::invalidTaskLink("A task cannot depend on itself");
  // Both ids are missing in the two middle cases, so the reported one reveals which is looked up
  // first. "VT-0100 blocks VT-0200" makes VT-0200 the waiting task and reports it; with blockedBy,
  // VT-0100 waits and is reported.
  const Case cases[] = {
      {"self link of an unknown id", [&] { service().linkTasks(missingA, TaskLinkType::blocks, missingA); }, self},
      {"self unlink", [&] { service().unlinkTasks(a, TaskLinkType::blockedBy, a); }, self},
      {"blocks: the blocked task first", [&] { service().linkTasks(missingA, TaskLinkType::blocks, missingB); },
       ServiceError::taskNotFound("VT-0200")},
      {"blockedBy: the waiting task first", [&] { service().linkTasks(missingA, TaskLinkType::blockedBy, missingB); },
       ServiceError::taskNotFound("VT-0100")},
      {"the other task missing", [&] { service().unlinkTasks(a, TaskLinkType::blocks, missingB); },
       ServiceError::taskNotFound("VT-0200")},
  };
  // Stands during all the calls: if an operation tried to lock before checking its link, the
  // lock's error would come instead of the expected one.
  const std::string foreignLock = placeForeignLock();
  for (const auto& c : cases) {
    auto error = errorOf<ServiceError>(c.call);
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(*error, c.expected) << c.name;
  }
  EXPECT_EQ(readFile(lockPath()), foreignLock);
  EXPECT_THAT(ledgerEvents(), SizeIs(1));
}

TEST_F(EventOperationsTest, StartTaskWaitsForBlockersThatAreNotDone) {
  TaskID done = add("Done blocker"), abandoned = add("Abandoned blocker");
  service().completeTask(done, "ok");
  service().abandonTask(abandoned, "dropped");
  TaskID task = add("Task", {.blockedBy = {done, abandoned}});
  const std::size_t before = ledgerEvents().size();

  auto error = errorOf<ServiceError>([&] { service().startTask(task); });
  ASSERT_TRUE(error);
  // Names only the abandoned blocker: being abandoned does not resolve a dependency, being done
  // does.
  EXPECT_EQ(*error, ServiceError::unresolvedBlockers(task.rawValue(), {abandoned.rawValue()}));
  // The check precedes both events of startTask, so not even the queued one is left behind.
  EXPECT_EQ(ledgerEvents().size(), before);
  EXPECT_EQ(row(task).state, "captured");

  service().unlinkTasks(task, TaskLinkType::blockedBy, abandoned);
  EXPECT_NO_THROW(service().startTask(task)) << "a done blocker does not block";
  EXPECT_EQ(row(task).state, "running");
}

// While another holder's fresh lock exists every change but linkSession fails with the lock's
// error, writes nothing and leaves that lock alone.
TEST_F(EventOperationsTest, AForeignFreshLockRefusesEveryChangeButLinkSession) {
  TaskID a = add("A"), b = add("B");
  service().submitForConfirmation(a, "plan", {});
  const auto ledgerBefore = ledgerEvents();
  const std::string projectionBefore = dumpProjection(projection());
  // Placed last in the setup, since adding tasks and submitting a plan would themselves be refused
  // under it.
  const std::string foreignLock = placeForeignLock();

  std::vector<std::pair<std::string, std::function<void()>>> changes;
  for (const auto& op : operations()) {
    if (std::string(op.name) == "linkSession") continue;
    // Copies the function, because the table lives only as long as this loop while the changes run
    // in the next one.
    changes.emplace_back(op.name, [&, run = op.run] { run(service(), a, b); });
  }
  changes.emplace_back("addTask", [&] { add("C"); });
  changes.emplace_back("addBug", [&] { service().addBug("D", "", std::nullopt, "t", std::nullopt, false); });
  changes.emplace_back("rebuildProjection", [&] { service().rebuildProjection(); });
  // Run to its end inside the lambda, so that its error surfaces where errorOf can catch it.
  changes.emplace_back("schedule", [&] { runAwaitable(service().schedule()); });

  for (const auto& [name, change] : changes) {
    auto error = errorOf<LockError>(change);
    ASSERT_TRUE(error) << name;
    EXPECT_EQ(*error, LockError::alreadyLocked()) << name;
    EXPECT_EQ(readFile(lockPath()), foreignLock) << name;
  }
  EXPECT_EQ(ledgerEvents(), ledgerBefore);
  EXPECT_EQ(dumpProjection(projection()), projectionBefore);

  // Succeeds with the foreign lock in place and appends its one event; the lock's unchanged
  // content afterwards shows that it neither takes over nor removes it.
  service().linkSession(a, "session-1");
  EXPECT_EQ(row(a).sessionId, "session-1");
  EXPECT_THAT(ledgerEvents(), SizeIs(ledgerBefore.size() + 1));
  EXPECT_EQ(readFile(lockPath()), foreignLock);
}

TEST_F(EventOperationsTest, AStaleLockIsTakenOverAndRemoved) {
  TaskID a = add("A");
  // Unlike the lock from placeForeignLock, this one counts as stale, so pauseTask goes ahead and
  // removes the file when it finishes.
  writeFile(lockPath(), platform::json::encode(LockInfo{1, 1'000'000'000.0}));
  service().pauseTask(a, "later");
  EXPECT_EQ(row(a).state, "paused");
  EXPECT_FALSE(fs::exists(lockPath()));
}

} // namespace
} // namespace vorantide::core::service_test
