/*
 * Writes the four row types to a fresh in-memory database through insert and save, then reads them
 * back through fetchAll, fetchOne or a raw count. Writes run inside db.write and reads inside
 * db.read, and a DatabaseError thrown in the callback reaches the test, which can look at its code
 * or kind. Task rows go in before the links, confirmations and work logs that name them. Each test
 * opens its own database, so automatic ids start at 1 and nothing carries over.
 */
#include "core/projection/confirmation_row.h"
#include "core/projection/database.h"
#include "core/projection/projection_fixture.h"
#include "core/projection/task_link_row.h"
#include "core/projection/task_row.h"
#include "core/projection/work_log_row.h"
#include "platform/sqlite/database_error.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace vorantide;
namespace fx = vorantide::projection_test;
using core::ConfirmationRow;
using core::Database;
using core::TaskLinkRow;
using core::TaskRow;
using core::WorkLogRow;
using fx::at;
using platform::sqlite::Connection;
using platform::sqlite::DatabaseError;
using platform::sqlite::Row;

TEST(ProjectionRowsTest, TaskRowRoundTripsWithAbsentOptionalsAsNull) {
  Database db = Database::inMemory();
  TaskRow minimal{.id = "VT-0001",
                  .title = "t",
                  .body = "b",
                  .originalBody = "ob",
                  .source = "s",
                  .type = "bug",
                  .project = "p",
                  .state = "captured",
                  .isTodayMustFinish = true,
                  .isAutoExecutable = false,
                  .createdAt = at("2024-05-01 10:00:00.001"),
                  .updatedAt = at("2024-05-01 11:00:00.999")};
  TaskRow full = fx::taskRow("VT-0002");
  full.repoPath = "/r";
  full.branch = "main";
  full.relatedFiles = "[\"a\"]";
  full.logs = "l";
  // Priority 0 is a real value: code that took zero for absent would fail the comparison below.
  full.priority = 0;
  full.sessionId = "s";
  full.isAutoExecutable = true;
  full.executionSource = "ai_confirmed";
  full.creator = "c";
  full.assignee = "a";
  db.write([&](Connection& c) {
    minimal.insert(c);
    full.insert(c);
  });
  // Looking at the columns in SQL shows that absent values are NULL in storage. The row comparison
  // below could also pass if insert and decode merely agreed on some other marker. The created_at
  // text shows that milliseconds are kept.
  EXPECT_EQ(fx::scalar(db.dbQueue(),
                       "SELECT COUNT(*) FROM tasks WHERE id = 'VT-0001' AND repo_path IS NULL AND branch IS NULL AND "
                       "related_files IS NULL AND logs IS NULL AND priority IS NULL AND session_id IS NULL AND "
                       "execution_source IS NULL AND creator IS NULL AND assignee IS NULL AND is_today_must_finish = 1 "
                       "AND created_at = '2024-05-01 10:00:00.001'"),
            "1");
  auto rows = db.read([](Connection& c) { return TaskRow::fetchAll(c); });
  // The comparison depends on order; minimal went in first and also has the smaller id.
  EXPECT_EQ(rows, (std::vector<TaskRow>{minimal, full}));
  EXPECT_EQ(db.read([](Connection& c) { return TaskRow::fetchOne(c, "VT-0404"); }), std::nullopt);
}

TEST(ProjectionRowsTest, DecodingChecksEveryRequiredColumn) {
  Database db = Database::inMemory();
  db.write([](Connection& c) { fx::taskRow("VT-0001").insert(c); });
  // The task row with one column replaced by another value.
  auto decodeWith = [&](const std::string& replacement) {
    // The fixed column list names neither priority nor created_at, so each replacement has to
    // supply both. Without created_at the decode would throw for a reason other than the one under
    // test.
    return db.read([&](Connection& c) {
      return *c.fetchOne("SELECT id, title, body, original_body, source, type, project, state, repo_path, branch, "
                         "related_files, logs, session_id, is_today_must_finish, is_auto_executable, "
                         "execution_source, creator, assignee, updated_at, " +
                             replacement + " FROM tasks",
                         {}, &TaskRow::decode);
    });
  };
  EXPECT_EQ(decodeWith("NULL AS priority, created_at").priority, std::nullopt);
  // In turn: NULL in a required column, text that is no date, and text in an integer column. The
  // last shows that an optional column may be NULL but may not hold a value of the wrong type.
  for (const char* bad :
       {"priority, NULL AS created_at", "priority, 'yesterday' AS created_at", "'high' AS priority, created_at"}) {
    EXPECT_THROW(decodeWith(bad), DatabaseError) << bad;
  }
  // A query may leave out optional columns, never required ones.
  auto onlyRequired = [&](const std::string& columns) {
    return db.read(
        [&](Connection& c) { return *c.fetchOne("SELECT " + columns + " FROM tasks", {}, &TaskRow::decode); });
  };
  auto sparse = onlyRequired("id, title, body, original_body, source, type, project, state, is_today_must_finish, "
                             "is_auto_executable, created_at, updated_at");
  EXPECT_EQ(sparse.priority, std::nullopt);
  EXPECT_EQ(sparse.id, "VT-0001");
  EXPECT_THROW(onlyRequired("id, title, body, original_body, source, type, project, is_today_must_finish, "
                            "is_auto_executable, created_at, updated_at"),
               DatabaseError)
      << "state left out";
  try {
    // The result has two columns called title, the NULL one first and the stored one from the
    // star. The throw relies on the lookup by name settling on the first.
    db.read([](Connection& c) { c.fetchOne("SELECT NULL AS title, * FROM tasks", {}, &TaskRow::decode); });
    ADD_FAILURE() << "a NULL title must not decode";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.kind(), DatabaseError::Kind::decoding);
    // The message has to name the column, so that a failed decode can be traced to it.
    EXPECT_NE(std::string(e.what()).find("title"), std::string::npos) << e.what();
  }
}

TEST(ProjectionRowsTest, InsertRefusesAnExistingKeyWhileSaveUpdates) {
  Database db = Database::inMemory();
  db.write([](Connection& c) {
    fx::taskRow("VT-0001").insert(c);
    fx::taskRow("VT-0002").insert(c);
    // With no such link stored yet, save inserts it. Both tasks are already there, as a link needs
    // them at its two ends.
    TaskLinkRow{"VT-0001", "blockedBy", "VT-0002", at("2024-05-01 10:00:00")}.save(c);
    // The same two tasks in the opposite direction make a different key, so a plain insert does
    // not clash.
    TaskLinkRow{"VT-0002", "blockedBy", "VT-0001", at("2024-05-01 10:00:00")}.insert(c);
  });
  try {
    db.write([](Connection& c) { fx::taskRow("VT-0001", "done").insert(c); });
    ADD_FAILURE() << "duplicate insert";
  } catch (const DatabaseError& e) {
    // This is SQLite's extended result code, so a failed foreign key or NOT NULL check would not
    // pass for a duplicate.
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_PRIMARYKEY);
  }
  db.write([](Connection& c) {
    // Same two tasks and type with a later time: save replaces the time of the stored link and
    // adds no second row.
    TaskLinkRow{"VT-0001", "blockedBy", "VT-0002", at("2024-06-01 00:00:00")}.save(c);
    auto changed = fx::taskRow("VT-0002", "running");
    changed.save(c); // update of an existing task row
  });
  auto links = db.read([](Connection& c) { return TaskLinkRow::fetchAll(c); });
  EXPECT_EQ(links, (std::vector<TaskLinkRow>{{"VT-0001", "blockedBy", "VT-0002", at("2024-06-01 00:00:00")},
                                             {"VT-0002", "blockedBy", "VT-0001", at("2024-05-01 10:00:00")}}));
  // The refused insert carried the state "done"; "captured" shows that it did not overwrite the
  // stored row.
  EXPECT_EQ(db.read([](Connection& c) { return TaskRow::fetchOne(c, "VT-0001"); })->state, "captured");
  EXPECT_EQ(db.read([](Connection& c) { return TaskRow::fetchOne(c, "VT-0002"); })->state, "running");
}

TEST(ProjectionRowsTest, AutomaticIdsAreAssignedByTheDatabaseOnly) {
  Database db = Database::inMemory();
  ConfirmationRow plan{.taskId = "VT-0001",
                       .plan = "p",
                       .changes = "[]",
                       .status = "pending",
                       .createdAt = at("2024-05-01 10:00:00")};
  WorkLogRow log{.taskId = "VT-0001", .timestamp = at("2024-05-01 09:00:00"), .summary = "s"};
  auto [ids, logId] = db.write([&](Connection& c) {
    fx::taskRow("VT-0001").insert(c);
    // plan has no id, so the database picks one and insert returns it. The object itself stays
    // without an id, which is why it can be inserted twice and give 1 and 2.
    std::vector<std::int64_t> ids{plan.insert(c), plan.insert(c)};
    return std::pair{ids, log.insert(c)};
  });
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(plan.id, std::nullopt);
  auto confirmations = db.read([](Connection& c) { return ConfirmationRow::fetchAll(c); });
  ASSERT_EQ(confirmations.size(), 2u);
  EXPECT_EQ(confirmations[1].id, 2);
  EXPECT_EQ(confirmations[1].changes, "[]");
  EXPECT_EQ(confirmations[1].resolvedAt, std::nullopt);

  auto stored = db.read([&](Connection& c) { return WorkLogRow::fetchOne(c, logId); });
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->gitStats, std::nullopt);
  EXPECT_EQ(fx::scalar(db.dbQueue(), "SELECT COUNT(*) FROM work_logs WHERE git_stats IS NULL"), "1");

  // A saved confirmation with its id updates that row.
  auto resolved = confirmations[0];
  resolved.status = "approved";
  resolved.resolvedAt = at("2024-05-02 00:00:00");
  db.write([&](Connection& c) { resolved.save(c); });
  EXPECT_EQ(db.read([](Connection& c) { return ConfirmationRow::fetchOne(c, 1); }), resolved);
  // A save that inserted instead of updating would make this 3.
  EXPECT_EQ(fx::scalar(db.dbQueue(), "SELECT COUNT(*) FROM confirmations"), "2");
}
