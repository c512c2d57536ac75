/*
 * Feeds events to the reducer and compares the tables it leaves with rows written out by hand.
 * Tasks come into being through TaskCreated events, usually at t0; earlier steps follow at tPrior
 * and the step under test at t1, so a time found in a row tells which event wrote it. readTables
 * decodes the four tables for exact comparison, while the fixture's dump serves the tests that
 * expect no change at all. Order matters: plans, links and work logs need their task row first.
 */
#include "core/projection/confirmation_row.h"
#include "core/projection/database.h"
#include "core/projection/projection_fixture.h"
#include "core/projection/reducer.h"
#include "core/projection/task_link_row.h"
#include "core/projection/task_row.h"
#include "core/projection/work_log_row.h"
#include "platform/sqlite/database_error.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <set>

using namespace vorantide;
namespace fx = vorantide::projection_test;
using core::ConfirmationRow;
using core::Database;
using core::Event;
using core::Priority;
using core::Reducer;
using core::TaskID;
using core::TaskLinkRow;
using core::TaskLinkType;
using core::TaskRow;
using core::TaskState;
using core::TaskType;
using core::WorkLogRow;
using fx::at;
using platform::sqlite::Connection;
using platform::sqlite::DatabaseError;

namespace {

const TaskID kA("VT-0001");
const TaskID kB("VT-0002");
// No test here creates this task, so events that name it find no row.
const TaskID kUnknown("VT-0404");
const auto t0 = at("2024-05-01 10:00:00");
const auto tPrior = at("2024-05-01 11:00:00");
const auto t1 = at("2024-05-02 12:30:45");

// Fills the optional fields except assignee, so one creation checks both stored values and an
// absent one. Only the id, the title built from it and the time vary.
Event created(const TaskID& id, platform::time::Timestamp ts = t0) {
  return Event::TaskCreated{.taskID = id,
                            .title = "Fix login " + id.rawValue(),
                            .body = "body",
                            .originalBody = "original",
                            .source = "cli",
                            .taskType = TaskType::bug,
                            .priority = Priority::p1,
                            .project = "web",
                            .isAutoExecutable = true,
                            .executionSource = core::TaskExecutionSource::aiRecommended,
                            .creator = "amy",
                            .assignee = std::nullopt,
                            .timestamp = ts};
}

// The row of `created(kA)`.
TaskRow createdRow(platform::time::Timestamp ts = t0) {
  // Enums appear in their stored form: TaskType::bug is "bug", Priority::p1 is 1, aiRecommended is
  // "ai_recommended". What the event does not carry starts as "captured" and not due today, and
  // updatedAt equals createdAt. Fields not named here stay empty.
  return TaskRow{.id = "VT-0001",
                 .title = "Fix login VT-0001",
                 .body = "body",
                 .originalBody = "original",
                 .source = "cli",
                 .type = "bug",
                 .project = "web",
                 .state = "captured",
                 .priority = 1,
                 .isTodayMustFinish = false,
                 .isAutoExecutable = true,
                 .executionSource = "ai_recommended",
                 .creator = "amy",
                 .createdAt = ts,
                 .updatedAt = ts};
}

// Decoded contents of the projection tables, so that a comparison covers whole rows and not just
// the columns a test thinks of.
struct Tables {
  std::vector<TaskRow> tasks;
  std::vector<ConfirmationRow> confirmations;
  std::vector<TaskLinkRow> links;
  std::vector<WorkLogRow> workLogs;
};

Tables readTables(Database& db) {
  return db.read([](Connection& c) {
    return Tables{TaskRow::fetchAll(c), ConfirmationRow::fetchAll(c), TaskLinkRow::fetchAll(c),
                  WorkLogRow::fetchAll(c)};
  });
}

// A plan of VT-0001 as it stands before anyone resolves it; callers alter the copy to describe an
// approved or rejected one. The default "[]" is the stored text for an empty list of files.
ConfirmationRow plan(std::int64_t id, const std::string& text, platform::time::Timestamp createdAt,
                     std::string changes = "[]") {
  return ConfirmationRow{.id = id,
                         .taskId = "VT-0001",
                         .plan = text,
                         .changes = std::move(changes),
                         .status = "pending",
                         .createdAt = createdAt};
}

// One entry of the table-driven test below. The three vectors hold the full expected contents of
// their tables after the event, not just additions, so an entry that leaves one empty also asserts
// that the table is empty.
struct Case {
  Event event;                              // applied at t1 to VT-0001, after `prior`
  std::vector<Event> prior;                 // after the creation of VT-0001 and VT-0002 at t0
  // Null only for the creation event, which has no earlier row to change; the expected row is then
  // createdRow(t1).
  std::function<void(TaskRow&)> taskChange; // on the row as it was before the event
  // False for approvals, rejections and links, which leave the task row alone. A recorded work log
  // moves the time even though no other task field changes.
  bool movesUpdatedAt;
  std::vector<ConfirmationRow> confirmations = {};
  std::vector<TaskLinkRow> links = {};
  std::vector<WorkLogRow> workLogs = {};
};

} // namespace

TEST(ReducerTest, EveryEventCaseChangesExactlyItsRows) {
  // Builds a change that sets only the state. The inner lambda keeps the bare pointer, which stays
  // valid because the callers pass string literals.
  auto state = [](const char* s) { return [s](TaskRow& r) { r.state = s; }; };
  auto nothing = [](TaskRow&) {};
  // The quotes in the second name check the JSON escaping: the stored text must hold b \"q\".h.
  const core::GitStats stats{{"a.cpp", "b \"q\".h"}, 10, 2};
  // One hour before t1, to tell two times apart: the work log row keeps the time of its entry,
  // while the task's updatedAt takes the time of the event.
  const auto entryTime = at("2024-05-02 11:30:45");

  // Prior events give the event under test something to act on: a plan to resolve, a finished task
  // to reopen or reset, a set tag to clear, a link to remove. A reset of a new task, for example,
  // would expect "captured" where the state already was "captured" and so prove nothing.
  const std::vector<Case> cases = {
      {created(kA, t1), {}, nullptr, true},
      {Event::TaskQueued{kA, t1}, {}, state("queued"), true},
      {Event::TaskStarted{kA, t1}, {}, state("running"), true},
      {Event::TaskWaitingForConfirmation{kA, "the plan", {"a.cpp", "naïve \"x\""}, t1},
       {},
       state("waitingForConfirmation"),
       true,
       {plan(1, "the plan", t1, R"(["a.cpp","naïve \"x\""])")}},
      {Event::ConfirmationApproved{kA, t1},
       {Event::TaskWaitingForConfirmation{kA, "p", {}, tPrior}},
       nothing,
       false,
       {[&] {
         // The plan keeps its creation time tPrior and gains t1 as its resolution time. The task
         // stays in waitingForConfirmation, since approval by itself does not move the state.
         auto p = plan(1, "p", tPrior);
         p.status = "approved";
         p.resolvedAt = t1;
         return p;
       }()}},
      {Event::ConfirmationRejected{kA, "too risky", t1},
       {Event::TaskWaitingForConfirmation{kA, "p", {}, tPrior}},
       nothing,
       false,
       {[&] {
         auto p = plan(1, "p", tPrior);
         p.status = "rejected";
         p.rejectionReason = "too risky";
         p.resolvedAt = t1;
         return p;
       }()}},
      {Event::TaskContinuing{kA, t1}, {}, state("continuing"), true},
      {Event::TaskPRReady{kA, "https://example.invalid/pr/1", t1}, {}, state("prReady"), true},
      {Event::TaskCompleted{kA, "merged", t1}, {}, state("done"), true},
      {Event::TaskBlocked{kA, "waiting on CI", t1}, {}, state("blocked"), true},
      {Event::TaskPaused{kA, "later", t1}, {}, state("paused"), true},
      {Event::TaskRejected{kA, "no", t1}, {}, state("rejected"), true},
      {Event::TaskReopened{kA, "again", t1}, {Event::TaskCompleted{kA, "x", tPrior}}, state("reopened"), true},
      {Event::TaskReset{kA, t1}, {Event::TaskCompleted{kA, "x", tPrior}}, state("captured"), true},
      {Event::TaskAbandoned{kA, "moot", t1}, {}, state("abandoned"), true},
      {Event::TaskPriorityUpdated{kA, Priority::p0, t1}, {}, [](TaskRow& r) { r.priority = 0; }, true},
      {Event::TaskProjectUpdated{kA, "mobile", t1}, {}, [](TaskRow& r) { r.project = "mobile"; }, true},
      {Event::TaskStateUpdated{kA, TaskState::done, t1}, {}, state("done"), true},
      {Event::TaskBodyUpdated{kA, "new body", t1}, {}, [](TaskRow& r) { r.body = "new body"; }, true},
      {Event::TaskSessionLinked{kA, "stub-session-0000ABCD", t1},
       {},
       [](TaskRow& r) { r.sessionId = "stub-session-0000ABCD"; },
       true},
      {Event::TodayTagSet{kA, t1}, {}, [](TaskRow& r) { r.isTodayMustFinish = true; }, true},
      {Event::TodayTagCleared{kA, t1},
       {Event::TodayTagSet{kA, tPrior}},
       [](TaskRow& r) { r.isTodayMustFinish = false; },
       true},
      {Event::TaskLinked{kA, TaskLinkType::blocks, kB, t1},
       {},
       nothing,
       false,
       {},
       {{"VT-0002", "blockedBy", "VT-0001", t1}}},
      {Event::TaskUnlinked{kA, TaskLinkType::blockedBy, kB, t1},
       {Event::TaskLinked{kA, TaskLinkType::blockedBy, kB, tPrior}},
       nothing,
       false},
      {Event::WorkLogRecorded{kA, {entryTime, "wired the form", stats}, t1},
       {},
       nothing,
       true,
       {},
       {},
       {{1, "VT-0001", entryTime, "wired the form",
         R"({"filesChanged":["a.cpp","b \"q\".h"],"insertions":10,"deletions":2})"}}},
      {Event::TaskCreatorUpdated{kA, std::nullopt, t1}, {}, [](TaskRow& r) { r.creator.reset(); }, true},
      {Event::TaskAssigneeUpdated{kA, "bob", t1}, {}, [](TaskRow& r) { r.assignee = "bob"; }, true},
      {Event::TaskAutoExecutableUpdated{kA, false, t1}, {}, [](TaskRow& r) { r.isAutoExecutable = false; }, true},
  };

  std::set<std::size_t> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.event.wireName()));
    covered.insert(c.event.value().index());
    Database db = Database::inMemory();
    Reducer reducer(db);
    // The creation event must not find VT-0001 already stored, or it would fail on the primary
    // key. Every other event needs that row.
    if (!c.event.is<Event::TaskCreated>()) reducer.apply(created(kA));
    reducer.apply(created(kB));
    for (const auto& e : c.prior) reducer.apply(e);
    Tables before = readTables(db);

    reducer.apply(c.event);
    Tables after = readTables(db);

    // This stands for the creation event only. Otherwise the expectation starts from the row read
    // before the event, so a field that the entry does not mention must come out unchanged.
    TaskRow expected = createdRow(t1);
    if (c.taskChange) {
      expected = before.tasks.at(0);
      c.taskChange(expected);
      if (c.movesUpdatedAt) expected.updatedAt = t1;
    }
    ASSERT_EQ(after.tasks.size(), 2u);
    EXPECT_EQ(after.tasks[0], expected);
    // For the creation event, before holds only VT-0002, which is why back() is used and not index
    // 1. There VT-0002 is also inserted first, so finding VT-0001 at index 0 relies on fetchAll
    // not returning rows in insertion order.
    EXPECT_EQ(after.tasks[1], before.tasks.back()); // the other task is never touched
    EXPECT_EQ(after.confirmations, c.confirmations);
    EXPECT_EQ(after.links, c.links);
    EXPECT_EQ(after.workLogs, c.workLogs);
  }
  // The set holds distinct variant indexes, so the sizes match only if each alternative of
  // Event::Case has an entry. A new event type without one fails here.
  EXPECT_EQ(covered.size(), std::variant_size_v<Event::Case>);
}

TEST(ReducerTest, CreationWithoutOriginalBodyKeepsTheBodyAsOriginal) {
  Database db = Database::inMemory();
  Reducer reducer(db);
  auto e = created(kA);
  std::get<Event::TaskCreated>(e.value()).originalBody.reset();
  std::get<Event::TaskCreated>(e.value()).executionSource.reset();
  reducer.apply(e);
  // The edit makes the two columns differ. If the original were taken from the current body later
  // on, it would read "edited".
  reducer.apply(Event::TaskBodyUpdated{kA, "edited", t1});
  auto row = *db.read([](Connection& c) { return TaskRow::fetchOne(c, "VT-0001"); });
  EXPECT_EQ(row.originalBody, "body");
  EXPECT_EQ(row.body, "edited");
  EXPECT_EQ(row.executionSource, std::nullopt);
}

TEST(ReducerTest, ApprovalAndRejectionResolveTheNewestPlanOnly) {
  struct PlanCase {
    const char* what;
    platform::time::Timestamp first, second;
  };
  // A rebuilt projection holds whole seconds, so two plans of one second tie on created_at:
  // the one inserted last is still the newest.
  for (const auto& pc :
       {PlanCase{"distinct times", tPrior, at("2024-05-01 11:30:00")}, PlanCase{"same second", tPrior, tPrior}}) {
    SCOPED_TRACE(pc.what);
    Database db = Database::inMemory();
    Reducer reducer(db);
    reducer.apply(created(kA));
    reducer.apply(Event::TaskWaitingForConfirmation{kA, "first", {}, pc.first});
    reducer.apply(Event::TaskWaitingForConfirmation{kA, "second", {}, pc.second});
    reducer.apply(Event::ConfirmationApproved{kA, t1});

    auto tables = readTables(db);
    ASSERT_EQ(tables.confirmations.size(), 2u);
    // Nothing closes the older plan when a newer one arrives or is approved; it stays pending.
    EXPECT_EQ(tables.confirmations[0].status, "pending");
    EXPECT_EQ(tables.confirmations[0].resolvedAt, std::nullopt);
    EXPECT_EQ(tables.confirmations[1].status, "approved");
    EXPECT_EQ(tables.confirmations[1].resolvedAt, t1);
    EXPECT_EQ(tables.tasks[0].state, "waitingForConfirmation");
    // Approval at t1 did not touch the task: the time is still that of the second plan, 11:30 in
    // the first round and 11:00 in the second.
    EXPECT_EQ(tables.tasks[0].updatedAt, pc.second);

    // A rejection after the approval takes the same (newest) plan, whatever its status.
    reducer.apply(Event::ConfirmationRejected{kA, "changed my mind", at("2024-05-03 00:00:00")});
    tables = readTables(db);
    EXPECT_EQ(tables.confirmations[0].status, "pending");
    // A lookup limited to pending plans would have rejected the first plan here instead.
    EXPECT_EQ(tables.confirmations[1].status, "rejected");
    EXPECT_EQ(tables.confirmations[1].rejectionReason, "changed my mind");
  }
}

TEST(ReducerTest, LinksAreStoredBlockedByWhicheverWayTheyAreGiven) {
  Database db = Database::inMemory();
  Reducer reducer(db);
  reducer.apply(created(kA));
  reducer.apply(created(kB));
  auto links = [&] { return db.read([](Connection& c) { return TaskLinkRow::fetchAll(c); }); };

  // Stored with its ends swapped, as VT-0002 blockedBy VT-0001.
  reducer.apply(Event::TaskLinked{kA, TaskLinkType::blocks, kB, tPrior});
  reducer.apply(Event::TaskLinked{kA, TaskLinkType::blocks, kB, t1}); // again: one row, newer time
  // This is the opposite link, not a repeat, and is stored as given. Two tasks may block each
  // other; the reducer accepts the cycle.
  reducer.apply(Event::TaskLinked{kA, TaskLinkType::blockedBy, kB, tPrior});
  // The link of VT-0001 was added last yet comes first, so the list does not follow insertion
  // order.
  EXPECT_EQ(links(), (std::vector<TaskLinkRow>{{"VT-0001", "blockedBy", "VT-0002", tPrior},
                                               {"VT-0002", "blockedBy", "VT-0001", t1}}));

  // "B blockedBy A" said the other way round removes the same row; an absent link is no error.
  reducer.apply(Event::TaskUnlinked{kB, TaskLinkType::blockedBy, kA, at("2030-01-01 00:00:00")});
  reducer.apply(Event::TaskUnlinked{kB, TaskLinkType::blockedBy, kA, t1});
  EXPECT_EQ(links(), (std::vector<TaskLinkRow>{{"VT-0001", "blockedBy", "VT-0002", tPrior}}));
  // B blocks A turns into VT-0001 blockedBy VT-0002, which is the one row left.
  reducer.apply(Event::TaskUnlinked{kB, TaskLinkType::blocks, kA, t1});
  EXPECT_TRUE(links().empty());
  auto tasks = db.read([](Connection& c) { return TaskRow::fetchAll(c); });
  // Neither end of a link has its updatedAt moved, whether the link is added or removed.
  EXPECT_EQ(tasks[0].updatedAt, t0);
  EXPECT_EQ(tasks[1].updatedAt, t0);
}

TEST(ReducerTest, EventsForATaskWithoutARowChangeNothing) {
  Database db = Database::inMemory();
  Reducer reducer(db);
  reducer.apply(created(kA));
  // Gives the database a pending plan, so an approval or rejection that ignored the task id would
  // change it and show up in the dump.
  reducer.apply(Event::TaskWaitingForConfirmation{kA, "p", {}, tPrior});
  std::string before = fx::dump(db.dbQueue());

  // An event that only changes or removes rows passes quietly when there are none. One that has to
  // insert a row pointing at the missing task fails instead, as the next test checks.
  const std::vector<Event> noOps = {
      Event::TaskQueued{kUnknown, t1},
      Event::TaskStateUpdated{kUnknown, TaskState::done, t1},
      Event::TaskPriorityUpdated{kUnknown, Priority::p0, t1},
      Event::TaskBodyUpdated{kUnknown, "b", t1},
      Event::TodayTagSet{kUnknown, t1},
      Event::ConfirmationApproved{kUnknown, t1},
      Event::ConfirmationRejected{kUnknown, "r", t1},
      Event::TaskUnlinked{kUnknown, TaskLinkType::blocks, kA, t1},
      Event::TaskCreatorUpdated{kUnknown, "c", t1},
      Event::TaskAutoExecutableUpdated{kUnknown, true, t1},
  };
  for (const auto& e : noOps) EXPECT_NO_THROW(reducer.apply(e)) << e.wireName();
  EXPECT_EQ(fx::dump(db.dbQueue()), before);
}

TEST(ReducerTest, ConstraintFailuresLeaveNothingBehind) {
  Database db = Database::inMemory();
  Reducer reducer(db);
  reducer.apply(created(kA));
  std::string before = fx::dump(db.dbQueue());

  // The codes are SQLite's extended ones, which tell a missing task from a duplicate. Both link
  // entries come down to the same row, VT-0001 blockedBy VT-0404. The repeated creation uses t1,
  // so an overwrite of the row from t0 would show in the dump.
  const std::vector<std::pair<Event, int>> failing = {
      {Event::TaskWaitingForConfirmation{kUnknown, "p", {"x"}, t1}, SQLITE_CONSTRAINT_FOREIGNKEY},
      {Event::TaskLinked{kA, TaskLinkType::blockedBy, kUnknown, t1}, SQLITE_CONSTRAINT_FOREIGNKEY},
      {Event::TaskLinked{kUnknown, TaskLinkType::blocks, kA, t1}, SQLITE_CONSTRAINT_FOREIGNKEY},
      {Event::WorkLogRecorded{kUnknown, {t1, "s", std::nullopt}, t1}, SQLITE_CONSTRAINT_FOREIGNKEY},
      {created(kA, t1), SQLITE_CONSTRAINT_PRIMARYKEY},
  };
  for (const auto& [event, code] : failing) {
    try {
      reducer.apply(event);
      ADD_FAILURE() << event.wireName() << " should fail";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.code(), code) << event.wireName();
    }
  }
  // Several events in one caller's write fail together.
  EXPECT_THROW(db.write([](Connection& c) {
    // This form of apply works on the caller's connection, so the three events share one write.
    // The first two would succeed alone; the failing link has to take the state change and the
    // work log back with it.
    Reducer::apply(Event::TaskStarted{kA, t1}, c);
    Reducer::apply(Event::WorkLogRecorded{kA, {t1, "s", std::nullopt}, t1}, c);
    Reducer::apply(Event::TaskLinked{kA, TaskLinkType::blockedBy, kUnknown, t1}, c);
  }),
               DatabaseError);
  // The dump was taken ahead of all the failures, so this one comparison covers the loop as well
  // as the shared write.
  EXPECT_EQ(fx::dump(db.dbQueue()), before);
}

TEST(ReducerTest, StoredTimesAreUtcWhateverTheProcessTimeZone) {
  // Declared first, so the zone is in force before the database opens and is restored only after
  // the reducer and database are gone.
  fx::ScopedTimeZone zone("Asia/Tokyo");
  Database db = Database::inMemory();
  Reducer reducer(db);
  // 23:30 UTC is 08:30 on the next day in Tokyo. A conversion to local time would therefore give
  // 2025-01-01 in both parts of the result.
  reducer.apply(created(kA, at("2024-12-31 23:30:00.250")));
  EXPECT_EQ(fx::scalar(db.dbQueue(), "SELECT created_at || ' ' || DATE(updated_at) FROM tasks"),
            "2024-12-31 23:30:00.250 2024-12-31");
}
