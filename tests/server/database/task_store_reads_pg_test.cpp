/*
 * Runs the read operations of the task store against a real database: listing with filters, lookup
 * by ID, the bootstrap snapshot and the event feed. Rows are written either through the store or,
 * where a test needs chosen times, states or a damaged column, by direct SQL that bypasses it. The
 * fixture empties the tables and restarts the identity counters before each test, which is why
 * literal task and event IDs can be expected.
 */
#include "server/database/task_store_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorantide::server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class TaskStoreReadsPgTest : public testing::TaskStoreFixture {
protected:
  // Tasks with fixed creation times: a day ago, and so on.
  void seed() {
    // From newest to oldest the rows run 0002, 0005, 0003, 0001, 0004, which differs from number
    // order, so sorting by ID cannot pass for sorting by time. Within one statement now() is
    // constant, so the gaps between rows are exact.
    db().exec(R"(INSERT INTO tasks (id, title, body, original_body, state, priority, project, source, task_type,
                                      created_at, updated_at) VALUES
      ('VT-0001', 'Fix 50% of the flakes', 'b', 'o', 'running', '2', 'alpha', 's', 'task', now() - interval '1 day', now()),
      ('VT-0002', 'Release notes', 'ask O''Brien', 'o', 'done', '1', 'alpha', 's', 'task', now(), now()),
      ('VT-0003', 'Refactor', 'abc layer', 'o', 'captured', '2', 'beta', 's', 'bug', now() - interval '2 hours', now()),
      ('VT-0004', 'Old idea', 'b', 'Mentions 5 percent', 'abandoned', '3', 'beta', 's', 'task', now() - interval '3 days', now()),
      ('VT-0005', 'Rejected', 'b', 'o', 'rejected', '0', '', 's', 'task', now() - interval '1 hour', now()))");
  }

  // Joins the IDs with single spaces in result order, so one string comparison checks both
  // membership and order; no tasks gives "".
  std::string ids(const std::vector<RemoteTask>& tasks) {
    std::string out;
    for (const auto& t : tasks) out += (out.empty() ? "" : " ") + t.id;
    return out;
  }
};

TEST_F(TaskStoreReadsPgTest, ListTasksFiltersAndOrders) {
  seed();
  using O = std::optional<std::string>;
  struct Case {
    // For each filter std::nullopt means no restriction, but an empty string differs by field: as
    // a state it matches nothing, as a project it selects tasks whose project is empty (VT-0005),
    // and as a search text it matches every task. Filters given together must all hold, so
    // "release" finds VT-0002 under alpha and nothing under beta.
    O state, project, q;
    std::string ids;
  } cases[] = {
      // Open tasks first, newest first; then done, rejected and abandoned ones, newest first.
      {{}, {}, {}, "VT-0003 VT-0001 VT-0002 VT-0005 VT-0004"},
      {"running", {}, {}, "VT-0001"},
      {"", {}, {}, ""},
      {{}, "", {}, "VT-0005"},
      {{}, {}, "", "VT-0003 VT-0001 VT-0002 VT-0005 VT-0004"},
      {{}, "beta", {}, "VT-0003 VT-0004"},
      {{}, {}, "50%", "VT-0001"},        // "%" keeps its pattern meaning
      {{}, {}, "5%", "VT-0001 VT-0004"}, // ... so "5%" finds "5 percent" too
      {{}, {}, "a_c", "VT-0003"},        // "_" is any one character
      {{}, {}, "o'brien", "VT-0002"},    // letter case ignored, a quote is just text
      {{}, {}, "MENTIONS", "VT-0004"},   // the original body is searched too
      {"done", "alpha", "release", "VT-0002"},
      {"done", "beta", "release", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state.value_or("-") + "/" + c.project.value_or("-") + "/" + c.q.value_or("-"));
    EXPECT_EQ(ids(run(store().listTasks(c.state, c.project, c.q))), c.ids);
  }
}

// Tasks imported from a ledger carry whole-second times, so a burst of them ties on created_at.
// The rows go in out of number order, so that neither the order of insertion nor its reverse
// passes for the answer.
TEST_F(TaskStoreReadsPgTest, TasksCreatedInOneSecondComeNewestNumberFirst) {
  db().exec(R"(INSERT INTO tasks (id, title, body, original_body, state, priority, project, source, task_type,
                                    created_at, updated_at) VALUES
    ('VT-0002', 't', 'b', 'o', 'captured', '2', 'p', 's', 'task', '2025-03-01 10:00:00Z', now()),
    ('VT-0005', 't', 'b', 'o', 'done', '2', 'p', 's', 'task', '2025-03-01 10:00:00Z', now()),
    ('VT-0004', 't', 'b', 'o', 'captured', '2', 'p', 's', 'task', '2025-03-01 10:00:00Z', now()),
    ('VT-0001', 't', 'b', 'o', 'captured', '2', 'p', 's', 'task', '2025-03-01 10:00:00Z', now()),
    ('VT-0003', 't', 'b', 'o', 'done', '2', 'p', 's', 'task', '2025-03-01 10:00:00Z', now()))");

  // With equal times the number decides within each group: 4, 2, 1 are open and 5, 3 are done, so
  // a done task with the highest number still follows the open ones.
  EXPECT_EQ(ids(run(store().listTasks(std::nullopt, std::nullopt, std::nullopt))),
            "VT-0004 VT-0002 VT-0001 VT-0005 VT-0003")
      << "open tasks first, each group newest first";
  EXPECT_EQ(ids(run(store().listTasks("captured", std::nullopt, std::nullopt))), "VT-0004 VT-0002 VT-0001");
  // The snapshot does not put open tasks first: states mix and the order is purely newest first.
  EXPECT_EQ(ids(run(store().bootstrapSnapshot("srv", testing::kDeviceID)).tasks),
            "VT-0005 VT-0004 VT-0003 VT-0002 VT-0001");
}

TEST_F(TaskStoreReadsPgTest, GetTaskLooksUpAnyText) {
  seed();
  auto task = run(store().getTask("VT-0002"));
  EXPECT_EQ(task.body, "ask O'Brien");
  EXPECT_EQ(task.priority, "1");
  EXPECT_EQ(task.project, "alpha");
  // An ID of another shape, an unused number and a wrong letter case all end in the same error,
  // which carries the text as it was passed. Lookup is case sensitive, unlike the search text of
  // listTasks.
  for (std::string id : {"abc", "VT-0042", "vt-0002"}) {
    try {
      run(store().getTask(id));
      ADD_FAILURE() << id;
    } catch (const StoreError& e) {
      EXPECT_EQ(e, StoreError::taskNotFound(id));
    }
  }
}

TEST_F(TaskStoreReadsPgTest, UndecodableTaskRowNamesOperationColumnAndTask) {
  create("fine");
  create("broken");
  // The store reads project as a required string, so a NULL turns this one row into a decoding
  // failure with missingData while VT-0001 stays readable.
  db().exec("UPDATE tasks SET project = NULL WHERE id = 'VT-0002'");
  // Starts with a space because it is appended directly after the task ID. The types and format
  // that follow in the message are left unchecked by the prefix match.
  const std::string detail = " error=RowDecodingError code=missingData columnName=project columnIndex=6";

  auto expectFailure = [&](const StoreError& e, const std::string& operation) {
    EXPECT_EQ(e.kind(), StoreError::Kind::taskRowDecodingFailed);
    EXPECT_EQ(e.operation(), operation);
    EXPECT_EQ(e.taskID(), "VT-0002");
    EXPECT_THAT(e.what(), StartsWith("Task row decoding failed operation=" + operation + " task_id=VT-0002" + detail));
  };
  try {
    // One bad row fails the whole list; it is neither skipped nor returned half filled.
    run(store().listTasks(std::nullopt, std::nullopt, std::nullopt));
    ADD_FAILURE();
  } catch (const StoreError& e) {
    expectFailure(e, "listTasks");
  }
  try {
    run(store().getTask("VT-0002"));
    ADD_FAILURE();
  } catch (const StoreError& e) {
    expectFailure(e, "getTask");
  }
  // The snapshot reads inside a transaction, so its StoreError arrives as the cause of a
  // TransactionError, whereas listTasks and getTask throw it directly.
  if (auto cause = transactionCause<StoreError>([&] { run(store().bootstrapSnapshot("s", testing::kDeviceID)); })) {
    expectFailure(*cause, "bootstrapSnapshot");
  }
  // A change whose re-read fails is not committed.
  if (auto cause = transactionCause<StoreError>([&] { run(store().setState("VT-0002", core::TaskState::done, {})); })) {
    // The operation named is getTask, not the state change, because the failure comes from reading
    // the task back after the update.
    expectFailure(*cause, "getTask");
  }
  // Plain SQL is used since the store cannot decode this row. The state is still the initial one
  // and the events are just those of the two creations, so the update and its event were rolled
  // back together.
  EXPECT_EQ(scalar("SELECT state FROM tasks WHERE id = 'VT-0002'"), "captured");
  EXPECT_EQ(eventTypes(), "task_created,task_created");
  EXPECT_EQ(run(store().getTask("VT-0001")).title, "fine");
}

TEST_F(TaskStoreReadsPgTest, ListEventsAfterAnID) {
  create("a");
  // No device is given here, unlike in create(), so the second event must come back without a
  // device ID.
  run(store().setState("VT-0001", core::TaskState::paused, std::nullopt));
  auto all = run(store().listEvents(0));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, 1);
  EXPECT_EQ(all[0].eventType, "task_created");
  EXPECT_EQ(all[0].taskID, "VT-0001");
  EXPECT_EQ(all[0].deviceID, testing::kDeviceID); // upper case
  EXPECT_FALSE(all[1].deviceID);
  EXPECT_THAT(all[1].payload, HasSubstr(R"("state": "paused")")); // as the database renders it
  // The given ID is an exclusive lower bound: after 2 nothing is left, after 1 only event 2
  // remains, and 0 returns everything. A client can therefore pass the last ID it has seen without
  // getting that event again.
  EXPECT_TRUE(run(store().listEvents(2)).empty());
  EXPECT_EQ(run(store().listEvents(1)).size(), 1u);
}

} // namespace
} // namespace vorantide::server
