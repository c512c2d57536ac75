/*
 * Exercises the store methods that change tasks, against a PostgreSQL database. The tests call a
 * method, compare the task it returns, then query the tables directly to see which rows and events
 * were written. The rule behind them is that a change and its events are stored together: a
 * refused call leaves neither, while an accepted one records what the caller asked for even where
 * a link row did not change. New tasks number from VT-0001 in an empty table, which the literal
 * ids rely on, and some tests delete the creation event first so that only the events of the call
 * under test remain.
 */
#include "core/models/task_id.h"
#include "platform/pg/server_error.h"
#include "server/database/task_store_fixture.h"

#include <gtest/gtest.h>

namespace vorantide::server {
namespace {

using core::Priority;
using core::TaskLinkType;
using core::TaskState;

// Adds a way to plant tasks with chosen ids, which creation through the store does not allow.
class TaskStoreWritesPgTest : public testing::TaskStoreFixture {
protected:
  // The id and state are pasted into the SQL text unescaped, so they must not contain a single
  // quote. No event is written, which lets the caller attribute any event it finds to the store.
  void seedTask(const std::string& id, const std::string& state = "captured") {
    db().exec("INSERT INTO tasks (id, title, body, original_body, state, priority, project, source, task_type) "
              "VALUES ('" +
              id + "', 't', 'b', 'b', '" + state + "', '2', 'default', 's', 'task')");
  }
};

TEST_F(TaskStoreWritesPgTest, CreateTaskTakesTheNextNumber) {
  // The next number is one above the highest stored, and gaps are not filled: with 1 and 7 present
  // the answer is 8, not 2.
  struct Case {
    std::vector<std::string> existing;
    std::optional<std::string> next; // none: the creation fails and stores nothing
  } cases[] = {
      {{}, "VT-0001"},
      {{"VT-0001", "VT-0007"}, "VT-0008"},
      {{"VT-0009", "VT-0010"}, "VT-0011"},
      {{"VT-0002", "VT-9999"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing.size());
    // Every case starts from empty tables. CASCADE also empties the tables that refer to these,
    // without which PostgreSQL would refuse to truncate them.
    db().exec("TRUNCATE tasks, events RESTART IDENTITY CASCADE");
    for (const auto& id : c.existing) seedTask(id);
    if (c.next) {
      EXPECT_EQ(create().id, *c.next);
      EXPECT_EQ(eventTypes(), "task_created");
    } else {
      // After VT-9999 the next id would be VT-10000, which has a digit too many. The error carries
      // that text, and neither an event nor a further task row may remain.
      auto cause = transactionCause<core::TaskIDError>([&] { create(); });
      ASSERT_TRUE(cause);
      EXPECT_EQ(cause->text(), "VT-10000");
      EXPECT_EQ(scalar("SELECT count(*) FROM events"), "0");
      EXPECT_EQ(scalar("SELECT count(*) FROM tasks"), std::to_string(c.existing.size()));
    }
  }
}

TEST_F(TaskStoreWritesPgTest, CreateTaskStoresRowAndEventAtOneInstant) {
  // The body and the original body differ so that a swap of the two would show. The three trailing
  // nullopt values are the execution source, creator and assignee.
  auto task = run(store().createTask(PostgresTaskStore::NewTask{"Crash on save", "steps", "original steps", "cli",
                                                                core::TaskType::bug, Priority::p0, "alpha", true,
                                                                std::nullopt, std::nullopt, std::nullopt},
                                     std::string("0f8fad5b-d9cb-469f-a165-70867728950e")));
  EXPECT_EQ(task.id, "VT-0001");
  EXPECT_EQ(task.state, "captured");
  EXPECT_EQ(task.priority, "0");
  EXPECT_EQ(task.taskType, "bug");
  EXPECT_EQ(task.originalBody, "original steps");
  EXPECT_TRUE(task.isAutoExecutable);
  // Fields that were not given stay absent, and a new task has no completion time.
  EXPECT_FALSE(task.executionSource || task.creator || task.assignee || task.doneAt);
  EXPECT_EQ(task.createdAt, task.updatedAt);

  // Asks the table itself, because absent fields have to be stored as NULL and not as empty
  // strings. The priority is text here, whereas the event payload below has it as a number.
  EXPECT_EQ(scalar("SELECT count(*) FROM tasks WHERE execution_source IS NULL AND creator IS NULL AND "
                   "assignee IS NULL AND priority = '0'"),
            "1");
  // The join has no condition: there is exactly one event and one task at this point, so it gives
  // a single row.
  EXPECT_EQ(scalar("SELECT e.created_at = t.created_at FROM events e, tasks t"), "t");
  EXPECT_EQ(scalar("SELECT device_id::text FROM events"), "0f8fad5b-d9cb-469f-a165-70867728950e");
  // The time is taken out because it comes from the clock, and checked separately below. Comparing
  // as jsonb ignores key order but not extra keys, so fields that were not given must be left out
  // of the payload, not written as null.
  EXPECT_EQ(scalar("SELECT payload - 'timestamp' = '{\"type\":\"task_created\",\"taskID\":\"VT-0001\","
                   "\"title\":\"Crash on save\",\"body\":\"steps\",\"originalBody\":\"original steps\","
                   "\"source\":\"cli\",\"taskType\":\"bug\",\"priority\":0,\"project\":\"alpha\","
                   "\"isAutoExecutable\":true}'::jsonb FROM events"),
            "t");
  // The payload's time is the event's, in whole seconds.
  EXPECT_EQ(scalar("SELECT (payload->>'timestamp') = to_char(date_trunc('second', created_at) AT TIME ZONE 'UTC', "
                   "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM events"),
            "t");

  auto withAll = newTask("second");
  withAll.executionSource = core::TaskExecutionSource::aiRecommended;
  withAll.creator = "ann";
  // An empty string is a value, distinct from no assignee, and has to come back as an empty
  // string.
  withAll.assignee = "";
  auto second = run(store().createTask(withAll, std::nullopt));
  EXPECT_EQ(second.executionSource, "ai_recommended");
  EXPECT_EQ(second.creator, "ann");
  EXPECT_EQ(second.assignee, "");
  // The first task's event has a device and this one was created without any, so exactly one row
  // has NULL.
  EXPECT_EQ(scalar("SELECT count(*) FROM events WHERE device_id IS NULL"), "1");
}

TEST_F(TaskStoreWritesPgTest, CreateTaskThatFailsAfterItsEventLeavesNothing) {
  // Invalid UTF-8 survives into the event (written as U+FFFD) but the task row refuses it, so the
  // failure comes after the event insert.
  auto bad = newTask("bad \xFF title");
  // The error must be the server's own, which shows that the text got as far as the database and
  // was not turned away earlier.
  auto cause = transactionCause<platform::pg::ServerError>([&] { run(store().createTask(bad, std::nullopt)); });
  ASSERT_TRUE(cause);
  EXPECT_EQ(scalar("SELECT count(*) FROM events"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM tasks"), "0");
  // A device that names no device fails too, and the number stays free.
  transactionCause<platform::pg::ServerError>(
      [&] { run(store().createTask(newTask("t"), std::string("00000000-0000-0000-0000-000000000001"))); });
  // Numbers follow from the stored rows, so the two failed creations leave no gap.
  EXPECT_EQ(create().id, "VT-0001");
}

TEST_F(TaskStoreWritesPgTest, UpdateTaskAppendsOneEventPerSuppliedField) {
  using Update = PostgresTaskStore::TaskUpdate;
  // The events come in a fixed order: body, project, priority, creator, assignee, flag. A supplied
  // value counts even when it is empty, as the case with the empty creator shows.
  struct Case {
    const char* name;
    Update update;
    std::string events;
  } cases[] = {
      {"nothing", Update{}, ""},
      {"body and priority", Update{.body = "new body", .priority = Priority::p1},
       "task_body_updated,task_priority_updated"},
      {"flag only", Update{.isAutoExecutable = true}, "task_auto_executable_updated"},
      {"empty creator", Update{.creator = ""}, "task_creator_updated"},
      {"all", Update{"b2", "p2", Priority::p3, "c", "a", false},
       "task_body_updated,task_project_updated,task_priority_updated,task_creator_updated,task_assignee_updated,"
       "task_auto_executable_updated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db().exec("TRUNCATE tasks, events RESTART IDENTITY CASCADE");
    RemoteTask before = create();
    // Drops the creation event, so that what remains is the update's alone.
    db().exec("DELETE FROM events");
    RemoteTask after = run(store().updateTask(before.id, c.update, testing::kDeviceID));
    EXPECT_EQ(eventTypes(), c.events);
    // With no field supplied the whole task must be equal, its update time included, and there are
    // no events for the checks below to compare.
    if (c.events.empty()) {
      EXPECT_EQ(after, before);
      continue;
    }
    // updated_at is the last field's clock reading, which is the last event's time.
    EXPECT_EQ(scalar("SELECT t.updated_at = (SELECT max(created_at) FROM events) FROM tasks t"), "t");
    // Compares with the creation time, which the update must leave alone; every event is strictly
    // later.
    EXPECT_EQ(scalar("SELECT bool_and(created_at > (SELECT created_at FROM tasks)) FROM events"), "t");
    EXPECT_EQ(after.body, c.update.body.value_or(before.body));
    EXPECT_EQ(after.project, c.update.project.value_or(before.project));
    // The row holds the priority as the text of its raw value, hence the conversion before
    // comparing.
    EXPECT_EQ(after.priority, c.update.priority ? std::to_string(core::rawValue(*c.update.priority)) : before.priority);
    // Compares the optionals themselves, so a supplied empty string is expected back as such and
    // does not fall back to the earlier value.
    EXPECT_EQ(after.creator, c.update.creator ? c.update.creator : before.creator);
    EXPECT_EQ(after.assignee, c.update.assignee ? c.update.assignee : before.assignee);
    EXPECT_EQ(after.isAutoExecutable, c.update.isAutoExecutable.value_or(before.isAutoExecutable));
    // The original body keeps the text from creation even when the body is replaced.
    EXPECT_EQ(after.originalBody, before.originalBody);
  }
}

TEST_F(TaskStoreWritesPgTest, MutationsOfAMissingOrMalformedTaskWriteNothing) {
  // VT-0001 exists, so in the link cases just one end is missing, and the error has to name that
  // one.
  create();
  db().exec("DELETE FROM events");
  // An update without fields is listed as well: it writes nothing, but it still has to report a
  // missing task.
  std::vector<std::pair<const char*, std::function<void()>>> missing = {
      {"update nothing", [&] { run(store().updateTask("VT-0042", {}, std::nullopt)); }},
      {"update body", [&] { run(store().updateTask("VT-0042", {.body = "x"}, std::nullopt)); }},
      {"start", [&] { run(store().startTask("VT-0042", std::nullopt)); }},
      {"state", [&] { run(store().setState("VT-0042", TaskState::done, std::nullopt)); }},
      {"complete", [&] { run(store().completeTask("VT-0042", "o", std::nullopt)); }},
      {"link to missing", [&] { run(store().linkTask("VT-0001", TaskLinkType::blocks, "VT-0042", std::nullopt)); }},
      {"link from missing", [&] { run(store().linkTask("VT-0042", TaskLinkType::blocks, "VT-0001", std::nullopt)); }},
      {"unlink from missing",
       [&] { run(store().unlinkTask("VT-0042", TaskLinkType::blocks, "VT-0001", std::nullopt)); }},
  };
  for (const auto& [name, operation] : missing) {
    SCOPED_TRACE(name);
    auto cause = transactionCause<StoreError>(operation);
    ASSERT_TRUE(cause);
    EXPECT_EQ(*cause, StoreError::taskNotFound("VT-0042"));
  }
  // The confirmation row refers to the task, so a submission fails even before the re-read.
  auto refused = transactionCause<platform::pg::ServerError>([&] { run(store().submitTask("VT-0042", "p", {}, {})); });
  // The refusal here is the database's foreign key, not the store's own taskNotFound, so the SQL
  // state is checked.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->sqlState(), platform::pg::sqlstate::foreignKeyViolation);

  // The form of an id is checked before the task is looked up, so these give a TaskIDError and not
  // taskNotFound. They have too few digits, a lower-case prefix, too many digits, or no
  // resemblance to an id; a linked id is held to the same form.
  std::vector<std::pair<const char*, std::function<void()>>> malformed = {
      {"state", [&] { run(store().setState("VT-1", TaskState::done, std::nullopt)); }},
      {"update nothing", [&] { run(store().updateTask("vt-0001", {}, std::nullopt)); }},
      {"link id", [&] { run(store().linkTask("VT-00011", TaskLinkType::blocks, "VT-0001", std::nullopt)); }},
      {"link linked id equal but malformed",
       [&] { run(store().linkTask("VT-0001", TaskLinkType::blocks, "VT-1", std::nullopt)); }},
      {"unlink linked id", [&] { run(store().unlinkTask("VT-0001", TaskLinkType::blockedBy, "abc", std::nullopt)); }},
  };
  for (const auto& [name, operation] : malformed) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(transactionCause<core::TaskIDError>(operation));
  }
  // Both methods have the same signature, so one loop can call them through member pointers. The
  // id is well formed and its task exists, which leaves the link to itself as the reason for
  // refusal.
  for (auto operation : {&PostgresTaskStore::linkTask, &PostgresTaskStore::unlinkTask}) {
    auto cause = transactionCause<StoreError>(
        [&] { run((store().*operation)("VT-0001", TaskLinkType::blockedBy, "VT-0001", std::nullopt)); });
    ASSERT_TRUE(cause);
    EXPECT_EQ(*cause, StoreError::invalidTaskLink("A task cannot depend on itself"));
  }
  // Covers all the calls above at once: none of them may have left an event.
  EXPECT_EQ(eventTypes(), "");
}

TEST_F(TaskStoreWritesPgTest, StateChangesAndTheirTimes) {
  create();
  auto submitted = run(store().submitTask("VT-0001", "the plan", {"a.cpp", "b \"quoted\".h"}, testing::kDeviceID));
  EXPECT_EQ(submitted.state, "waitingForConfirmation");
  // A second submission adds a confirmation of its own and does not close the first, so both are
  // pending below. An empty list of changes is stored as [], not as NULL.
  run(store().submitTask("VT-0001", "again", {}, std::nullopt));
  EXPECT_EQ(scalar("SELECT string_agg(status || ':' || changes::text, ' | ' ORDER BY id) FROM confirmations"),
            R"(pending:["a.cpp", "b \"quoted\".h"] | pending:[])");
  // The event must hold the changes as a real JSON array, not as a string containing one. LIMIT 1
  // picks the first submission, the one with the quoted file name.
  EXPECT_EQ(scalar("SELECT payload->'changes' = '[\"a.cpp\", \"b \\\"quoted\\\".h\"]'::jsonb FROM events "
                   "WHERE event_type = 'task_waiting_for_confirmation' ORDER BY id LIMIT 1"),
            "t");

  // Setting the state to done is not the same as completing: the state changes but no completion
  // time is set.
  auto stateDone = run(store().setState("VT-0001", TaskState::done, std::nullopt));
  EXPECT_EQ(stateDone.state, "done");
  EXPECT_FALSE(stateDone.doneAt);

  auto completed = run(store().completeTask("VT-0001", "shipped", std::nullopt));
  ASSERT_TRUE(completed.doneAt);
  // Completion uses one clock reading for both columns.
  EXPECT_EQ(*completed.doneAt, completed.updatedAt);
  // Completing a completed task is accepted and moves the completion time forward.
  auto again = run(store().completeTask("VT-0001", "shipped twice", std::nullopt));
  EXPECT_GT(*again.doneAt, *completed.doneAt);

  auto started = run(store().startTask("VT-0001", std::nullopt));
  EXPECT_EQ(started.state, "running");
  // Starting the task again changes its state but keeps the last completion time.
  EXPECT_EQ(started.doneAt, again.doneAt);
  // One start writes two events, queued and then started. The inner query takes the newest two,
  // and the outer one puts them back in the order they were written.
  EXPECT_EQ(scalar("SELECT string_agg(event_type, ',' ORDER BY id) FROM (SELECT * FROM events ORDER BY id DESC "
                   "LIMIT 2) e"),
            "task_queued,task_started");
  // The two events share one instant, and the next check ties it to the task's update time.
  EXPECT_EQ(scalar("SELECT count(DISTINCT created_at) FROM (SELECT * FROM events ORDER BY id DESC LIMIT 2) e"), "1");
  EXPECT_EQ(scalar("SELECT bool_and(e.created_at = t.updated_at) FROM (SELECT * FROM events ORDER BY id DESC "
                   "LIMIT 2) e, tasks t"),
            "t");
  // The full history, in order, shows that no call wrote more or fewer events than expected; both
  // submissions and both completions appear.
  EXPECT_EQ(eventTypes(), "task_created,task_waiting_for_confirmation,task_waiting_for_confirmation,"
                          "task_state_updated,task_completed,task_completed,task_queued,task_started");
  EXPECT_EQ(scalar("SELECT payload->>'state' FROM events WHERE event_type = 'task_state_updated'"), "done");
}

TEST_F(TaskStoreWritesPgTest, LinksAreStoredBlockedByWhileEventsKeepTheCallersWords) {
  create("a");
  create("b");
  create("c");
  // Reads "<" as "is blocked by": VT-0002<VT-0001 means that task 2 waits for task 1. Rows with
  // another relation are filtered out, so a link stored as "blocks" would be missing from the
  // text. With no links the result is an empty string and not NULL.
  const std::string links = "SELECT coalesce(string_agg(task_id || '<' || linked_task_id, ' ' ORDER BY task_id, "
                            "linked_task_id), '') FROM task_links WHERE relation = 'blockedBy'";
  // The steps build on one another, so their order matters. The first links VT-0001 as blocking
  // VT-0002 and is stored turned round, as VT-0002 blocked by VT-0001; the fourth removes that row
  // when given the same words.
  struct Step {
    bool link;
    const char* id;
    TaskLinkType relation;
    const char* linked;
    const char* links; // after the step
  } steps[] = {
      {true, "VT-0001", TaskLinkType::blocks, "VT-0002", "VT-0002<VT-0001"},
      {true, "VT-0002", TaskLinkType::blockedBy, "VT-0001", "VT-0002<VT-0001"}, // the same link
      {true, "VT-0003", TaskLinkType::blockedBy, "VT-0001", "VT-0002<VT-0001 VT-0003<VT-0001"},
      {false, "VT-0001", TaskLinkType::blocks, "VT-0002", "VT-0003<VT-0001"},
      {false, "VT-0001", TaskLinkType::blocks, "VT-0002", "VT-0003<VT-0001"},    // absent: still recorded
      {false, "VT-0001", TaskLinkType::blockedBy, "VT-0099", "VT-0003<VT-0001"}, // names no task
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.id) + (s.link ? " link " : " unlink ") + s.linked);
    auto task = run(s.link ? store().linkTask(s.id, s.relation, s.linked, testing::kDeviceID)
                           : store().unlinkTask(s.id, s.relation, s.linked, testing::kDeviceID));
    // The task returned is the one the caller named first, even where the stored row belongs to
    // the other.
    EXPECT_EQ(task.id, s.id);
    EXPECT_EQ(scalar(links), s.links);
    // The newest event must repeat the ids and relation as they were passed: "VT-0001 blocks
    // VT-0002" after the first step, although the row reads the other way.
    EXPECT_EQ(scalar("SELECT payload->>'taskID' || ' ' || (payload->>'relation') || ' ' || (payload->>'linkedTaskID') "
                     "FROM events ORDER BY id DESC LIMIT 1"),
              std::string(s.id) + " " + std::string(core::rawValue(s.relation)) + " " + s.linked);
  }
  // Three of each, although the second link added no row and the last two unlinks removed none.
  EXPECT_EQ(scalar("SELECT count(*) FROM events WHERE event_type = 'task_linked'"), "3");
  EXPECT_EQ(scalar("SELECT count(*) FROM events WHERE event_type = 'task_unlinked'"), "3");
}

TEST_F(TaskStoreWritesPgTest, DuplicateLinkKeepsItsFirstTime) {
  create("a");
  create("b");
  run(store().linkTask("VT-0001", TaskLinkType::blockedBy, "VT-0002", std::nullopt));
  std::string first = scalar("SELECT created_at::text FROM task_links");
  // States the same link from the other end. It comes down to the same row, which must be neither
  // duplicated nor given a new time.
  run(store().linkTask("VT-0002", TaskLinkType::blocks, "VT-0001", std::nullopt));
  EXPECT_EQ(scalar("SELECT created_at::text FROM task_links"), first);
  EXPECT_EQ(scalar("SELECT count(*) FROM task_links"), "1");
}

} // namespace
} // namespace vorantide::server
