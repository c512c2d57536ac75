/*
 * Checks the SQLite file behind the task projection: its full schema, its upgrade from older files
 * and its constraints. Opening the core database runs the pending migrations, while opening the
 * platform database directly runs none, so the tests use the latter, with a migrator cut off at a
 * given number, to build files as older code would have left them. They then reopen such a file
 * through the core type and look at the recorded migration names, the rows and the indexes. Inner
 * scopes close one connection before the next opens the same file.
 */
#include "core/projection/database.h"
#include "core/projection/projection_schema.h"
#include "core/projection/task_queries.h"
#include "core/projection/projection_fixture.h"
#include "platform/sqlite/database_error.h"
#include "platform/sqlite/migrator.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <tuple>
#include <vector>

using namespace vorantide;
namespace fx = vorantide::projection_test;
using core::Database;
using fx::at;
using fx::scalar;
using platform::sqlite::Connection;
using platform::sqlite::DatabaseError;
using platform::sqlite::Migrator;
using platform::sqlite::Row;

namespace {

// The order is the order of application, and the entry for migration n stands at index n - 1.
// Tests cut prefixes from this list, so a new migration belongs at the end.
const std::vector<std::string> kAllNames = {
    "v1_create_tasks",           "v2_create_confirmations",  "v3_add_session_id",
    "v4_add_task_type",          "v5_add_project",           "v6_add_today_must_finish",
    "v7_create_task_links",      "v8_add_original_body",     "v9_add_auto_execution_metadata",
    "v10_create_work_logs",      "v11_add_creator_assignee", "v12_index_task_number_and_title",
    "v13_create_ledger_position"};

// name, declared type, NOT NULL, default, position in the primary key
using Column = std::tuple<std::string, std::string, bool, std::string, int>;

std::vector<Column> columns(const platform::sqlite::Database& db, const std::string& table) {
  return db.read([&](Connection& c) {
    return c.fetchAll("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid", {table},
                      [](const Row& r) {
                        return Column{r.get<std::string>(0), r.get<std::string>(1), r.get<bool>(2),
                                      r.optional<std::string>(3).value_or(""), r.get<int>(4)};
                      });
  });
}

} // namespace

TEST(ProjectionDatabaseTest, FreshFileHasTheWholeSchema) {
  fx::ProjectionTempDir dir;
  Database db(dir.file("projection.db"));
  auto& q = db.dbQueue();

  // Columns added by later migrations stand at the end of tasks, because ALTER TABLE appends them.
  // The last number is 0 outside the primary key and otherwise the place in it, so task_links has
  // a key of three columns. The integer ids of confirmations and work_logs are reported as
  // nullable, yet SQLite assigns a number when an insert leaves them out.
  const std::map<std::string, std::vector<Column>> expected = {
      {"tasks",
       {{"id", "TEXT", true, "", 1},
        {"title", "TEXT", true, "", 0},
        {"body", "TEXT", true, "", 0},
        {"source", "TEXT", true, "", 0},
        {"state", "TEXT", true, "", 0},
        {"repo_path", "TEXT", false, "", 0},
        {"branch", "TEXT", false, "", 0},
        {"related_files", "TEXT", false, "", 0},
        {"logs", "TEXT", false, "", 0},
        {"priority", "INTEGER", false, "", 0},
        {"created_at", "DATETIME", true, "", 0},
        {"updated_at", "DATETIME", true, "", 0},
        {"session_id", "TEXT", false, "", 0},
        {"type", "TEXT", true, "'task'", 0},
        {"project", "TEXT", true, "'vorantide'", 0},
        {"is_today_must_finish", "BOOLEAN", true, "0", 0},
        {"original_body", "TEXT", true, "''", 0},
        {"is_auto_executable", "BOOLEAN", true, "0", 0},
        {"execution_source", "TEXT", false, "", 0},
        {"creator", "TEXT", false, "", 0},
        {"assignee", "TEXT", false, "", 0}}},
      {"confirmations",
       {{"id", "INTEGER", false, "", 1},
        {"task_id", "TEXT", true, "", 0},
        {"plan", "TEXT", true, "", 0},
        {"changes", "TEXT", true, "", 0},
        {"status", "TEXT", true, "", 0},
        {"rejection_reason", "TEXT", false, "", 0},
        {"created_at", "DATETIME", true, "", 0},
        {"resolved_at", "DATETIME", false, "", 0}}},
      {"task_links",
       {{"task_id", "TEXT", true, "", 1},
        {"relation", "TEXT", true, "", 2},
        {"linked_task_id", "TEXT", true, "", 3},
        {"created_at", "DATETIME", true, "", 0}}},
      {"work_logs",
       {{"id", "INTEGER", false, "", 1},
        {"task_id", "TEXT", true, "", 0},
        {"timestamp", "DATETIME", true, "", 0},
        {"summary", "TEXT", true, "", 0},
        {"git_stats", "TEXT", false, "", 0}}},
  };
  for (const auto& [table, cols] : expected) EXPECT_EQ(columns(q, table), cols) << table;

  auto tables = q.read([](Connection& c) {
    // SQLite's own tables are filtered out, and sorting makes the list independent of the order in
    // which the migrations created them.
    return c.fetchAll("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name",
                      {}, [](const Row& r) { return r.get<std::string>(0); });
  });
  EXPECT_EQ(tables, (std::vector<std::string>{"applied_migrations", "confirmations", "ledger_position", "task_links",
                                              "tasks", "work_logs"}));

  // Index name, table, column (or the expression it holds); every one plain (not unique).
  using Index = std::tuple<std::string, std::string, std::string, bool>;
  auto indexes = q.read([](Connection& c) {
    // An indexed expression has no column name, so the fallback cuts its text out of the CREATE
    // INDEX statement: from behind the first parenthesis up to, but without, the last character.
    // For "x(ab)" the length is 5 and the parenthesis is at 2, so two characters from position 3
    // remain: "ab". Origin 'c' keeps indexes made by CREATE INDEX and drops those SQLite makes
    // itself for primary keys.
    return c.fetchAll(
        "SELECT il.name, m.name, COALESCE(ii.name, substr(ix.sql, instr(ix.sql, '(') + 1, length(ix.sql) - "
        "instr(ix.sql, '(') - 1)), il.\"unique\" FROM sqlite_master m, pragma_index_list(m.name) il, "
        "pragma_index_info(il.name) ii, sqlite_master ix WHERE m.type = 'table' AND il.origin = 'c' "
        "AND ix.name = il.name ORDER BY il.name",
        {}, [](const Row& r) {
          return Index{r.get<std::string>(0), r.get<std::string>(1), r.get<std::string>(2), r.get<bool>(3)};
        });
  });
  // SUBSTR counts from 1, so position 4 skips "VT-" and "VT-0041" is indexed as 41. SQLite uses
  // such an index for queries that contain the same expression, so the query and the index have to
  // change together.
  EXPECT_EQ(indexes, (std::vector<Index>{
                         {"idx_confirmations_status", "confirmations", "status", false},
                         {"idx_confirmations_task_id", "confirmations", "task_id", false},
                         {"idx_task_links_linked_task_id", "task_links", "linked_task_id", false},
                         {"idx_task_links_task_id", "task_links", "task_id", false},
                         {"idx_tasks_number", "tasks", "CAST(SUBSTR(id, 4) AS INTEGER)", false},
                         {"idx_tasks_priority", "tasks", "priority", false},
                         {"idx_tasks_project", "tasks", "project", false},
                         {"idx_tasks_state", "tasks", "state", false},
                         {"idx_tasks_title", "tasks", "title", false},
                         {"idx_work_logs_task_id", "work_logs", "task_id", false},
                         {"idx_work_logs_timestamp", "work_logs", "timestamp", false},
                     }));

  // Table, column, referenced table and column, ON UPDATE, ON DELETE.
  using ForeignKey = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string>;
  auto keys = q.read([](Connection& c) {
    return c.fetchAll("SELECT m.name, fk.\"from\", fk.\"table\", fk.\"to\", fk.on_update, fk.on_delete "
                      "FROM sqlite_master m, pragma_foreign_key_list(m.name) fk WHERE m.type = 'table' "
                      "ORDER BY m.name, fk.\"from\"",
                      {}, [](const Row& r) {
                        return ForeignKey{r.get<std::string>(0), r.get<std::string>(1), r.get<std::string>(2),
                                          r.get<std::string>(3), r.get<std::string>(4), r.get<std::string>(5)};
                      });
  });
  // NO ACTION is what SQLite reports when no update rule is declared. Both ends of a link cascade,
  // so a link goes away with either of its tasks.
  EXPECT_EQ(keys, (std::vector<ForeignKey>{
                      {"confirmations", "task_id", "tasks", "id", "NO ACTION", "CASCADE"},
                      {"task_links", "linked_task_id", "tasks", "id", "NO ACTION", "CASCADE"},
                      {"task_links", "task_id", "tasks", "id", "NO ACTION", "CASCADE"},
                      {"work_logs", "task_id", "tasks", "id", "NO ACTION", "CASCADE"},
                  }));

  EXPECT_EQ(Migrator::appliedNames(q), kAllNames);
  // The names recorded in the file and the names registered in code are compared with the same
  // list, so a migration that is registered but not recorded fails here.
  EXPECT_EQ(core::projectionMigrator().registeredNames(), kAllNames);
}

TEST(ProjectionDatabaseTest, ReopeningRunsNoMigration) {
  fx::ProjectionTempDir dir;
  {
    Database db(dir.file("projection.db"));
    // An empty original body is what migration 8 would fill in if it ran again.
    db.write([](Connection& c) {
      auto row = fx::taskRow("VT-0001");
      row.originalBody = "";
      row.insert(c);
    });
  }
  Database db(dir.file("projection.db"));
  // The value is still empty after the second open, so the backfill did not run over a row written
  // later.
  EXPECT_EQ(scalar(db.dbQueue(), "SELECT original_body FROM tasks"), "");
  EXPECT_EQ(Migrator::appliedNames(db.dbQueue()), kAllNames);
}

TEST(ProjectionDatabaseTest, OlderFileIsUpgradedWithTheBackfills) {
  fx::ProjectionTempDir dir;
  auto file = dir.file("projection.db");
  {
    auto old = platform::sqlite::Database::open(file);
    // Stopping after the third migration gives a file whose tasks table has no type or project
    // column yet, which is why the insert below does not name them.
    core::projectionMigrator(3).migrate(old);
    old.write([](Connection& c) {
      c.execute("INSERT INTO tasks (id, title, body, source, state, priority, created_at, updated_at) "
                "VALUES ('VT-0001', 'early', 'early body', 's', 'done', 1, '2024-01-01 00:00:00.000', "
                "'2024-01-01 00:00:00.000')");
    });
    // The same file moves on from 3 to 7, so the first row passes through migrations 4 to 7 as
    // existing data, while the second is written into the newer table with its own type and
    // project.
    core::projectionMigrator(7).migrate(old);
    old.write([](Connection& c) {
      c.execute("INSERT INTO tasks (id, title, body, source, state, type, project, created_at, updated_at) "
                "VALUES ('VT-0002', 'later', 'later body', 's', 'captured', 'bug', 'web', "
                "'2024-01-02 00:00:00.000', '2024-01-02 00:00:00.000')");
      // The values are positional: task, relation, linked task, time. VT-0002 is the one that is
      // blocked.
      c.execute("INSERT INTO task_links VALUES ('VT-0002', 'blockedBy', 'VT-0001', '2024-01-02 00:00:00.000')");
    });
    ASSERT_EQ(Migrator::appliedNames(old).size(), 7u);
  }
  // This open has to run migrations 8 to 13 over a file that already holds rows.
  Database db(file);
  EXPECT_EQ(Migrator::appliedNames(db.dbQueue()), kAllNames);
  auto rows = db.read([](Connection& c) { return core::TaskRow::fetchAll(c); });
  // ASSERT stops the test here, since the lines below index both rows.
  ASSERT_EQ(rows.size(), 2u);
  // The row that predates migrations 4 and 5 got their defaults.
  EXPECT_EQ(rows[0].type, "task");
  EXPECT_EQ(rows[0].project, "vorantide");
  EXPECT_EQ(rows[1].type, "bug");
  EXPECT_EQ(rows[1].project, "web");
  // Both rows predate these columns. The original body is filled from the body of the same row,
  // the flags take their default of 0, and the remaining columns stay NULL.
  for (const auto& row : rows) {
    EXPECT_EQ(row.originalBody, row.body);
    EXPECT_FALSE(row.isAutoExecutable);
    EXPECT_FALSE(row.isTodayMustFinish);
    EXPECT_EQ(row.executionSource, std::nullopt);
    EXPECT_EQ(row.creator, std::nullopt);
    EXPECT_EQ(row.assignee, std::nullopt);
  }
  EXPECT_EQ(scalar(db.dbQueue(), "SELECT COUNT(*) FROM task_links"), "1");
}

// The indexes of the next number and the duplicate check are built over the rows a file already
// holds, and a file that has them stays usable by code that predates them: its migrator runs
// without complaint and its plain inserts keep the indexes right.
TEST(ProjectionDatabaseTest, IndexesAreBuiltForOlderFilesAndKeptByOlderCode) {
  fx::ProjectionTempDir dir;
  auto file = dir.file("projection.db");
  // Names just columns that exist in both the older and the newer schema. Columns that are NOT
  // NULL and left out have defaults, so the same statement works on either file.
  auto insertAsBefore = [](platform::sqlite::Database& db, const char* id, const char* title) {
    db.write([&](Connection& c) {
      c.execute("INSERT INTO tasks (id, title, body, source, state, created_at, updated_at) "
                "VALUES (?, ?, 'b', 's', 'captured', '2024-01-01 00:00:00.000', '2024-01-01 00:00:00.000')",
                {id, title});
    });
  };
  const std::size_t before = 11; // the files made before the number and title indexes
  {
    auto old = platform::sqlite::Database::open(file);
    core::projectionMigrator(before).migrate(old);
    // The higher number goes in first, so a next number taken from the last inserted row would
    // come out as 8 and fail below.
    insertAsBefore(old, "VT-0041", "Old");
    insertAsBefore(old, "VT-0007", "Kept");
  }
  {
    Database db(file);
    EXPECT_EQ(Migrator::appliedNames(db.dbQueue()), kAllNames);
    core::TaskQueries q(db);
    // The highest number is 41, so the next is 42; counting the two rows would give 3.
    EXPECT_EQ(q.nextSequence(), 42);
    ASSERT_EQ(q.findActiveDuplicates("Old").size(), 1u);
  }
  {
    // Older code opens the newer file.
    auto old = platform::sqlite::Database::open(file);
    // The shorter migrator meets a file that records 13 names while it knows 11. It has to find
    // nothing to do and must not reject the two it does not know.
    core::projectionMigrator(before).migrate(old);
    // SQLite itself updates the indexes on this insert, although the inserting code knows nothing
    // of them. The repeated title gives the duplicate check below a second row to find.
    insertAsBefore(old, "VT-0100", "Old");
    EXPECT_EQ(scalar(old, "SELECT COUNT(*) FROM tasks"), "3");
  }
  Database db(file);
  core::TaskQueries q(db);
  EXPECT_EQ(q.nextSequence(), 101);
  std::vector<std::string> found;
  for (const auto& row : q.findActiveDuplicates("Old")) found.push_back(row.id);
  EXPECT_EQ(found, (std::vector<std::string>{"VT-0041", "VT-0100"}));
  // The check compares index entries with table rows and answers with the single row "ok" when
  // they agree; a missing entry would come back as other text.
  EXPECT_EQ(scalar(db.dbQueue(), "PRAGMA integrity_check"), "ok");
}

TEST(ProjectionDatabaseTest, FailingMigrationKeepsTheEarlierOnesAndFailsTheOpen) {
  fx::ProjectionTempDir dir;
  auto file = dir.file("projection.db");
  {
    auto old = platform::sqlite::Database::open(file);
    core::projectionMigrator(7).migrate(old);
    // A stray table in the way of migration 10.
    old.write([](Connection& c) { c.executeScript("CREATE TABLE work_logs (x)"); });
  }
  try {
    Database db(file);
    // Reaching this line means the constructor returned, so the stray table went unnoticed.
    FAIL() << "the open should fail";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.primaryCode(), SQLITE_ERROR) << e.what();
  }
  // The platform type is used because it runs no migrations; the core type would fail again on the
  // same table.
  auto q = platform::sqlite::Database::open(file);
  // Migrations 8 and 9 ran in the failed open and stay recorded, giving the first nine names.
  // Migration 10 leaves no name, so a later open would try it again.
  EXPECT_EQ(Migrator::appliedNames(q), std::vector<std::string>(kAllNames.begin(), kAllNames.begin() + 9));
  // The first three columns come from migrations 8 and 9 and must exist. creator belongs to
  // migration 11, which was not reached, so the count is 3 and not 4.
  EXPECT_EQ(scalar(q, "SELECT COUNT(*) FROM pragma_table_info('tasks') WHERE name IN ('original_body', "
                      "'is_auto_executable', 'execution_source', 'creator')"),
            "3");
}

TEST(ProjectionDatabaseTest, DeletingATaskCascadesAndOrphansAreRefused) {
  Database db = Database::inMemory();
  db.write([](Connection& c) {
    // Both tasks go in first, because the rows below refer to them and the foreign keys are
    // enforced.
    fx::taskRow("VT-0001").insert(c);
    fx::taskRow("VT-0002").insert(c);
    c.execute("INSERT INTO confirmations (task_id, plan, changes, status, created_at) VALUES (?, 'p', '[]', "
              "'pending', ?)",
              {"VT-0001", at("2024-05-01 10:00:00")});
    c.execute("INSERT INTO task_links VALUES ('VT-0002', 'blockedBy', 'VT-0001', '2024-05-01 10:00:00.000')");
    // The two links point in opposite directions, so deleting VT-0001 has to cascade once through
    // task_id and once through linked_task_id.
    c.execute("INSERT INTO task_links VALUES ('VT-0001', 'blockedBy', 'VT-0002', '2024-05-01 10:00:00.000')");
    c.execute("INSERT INTO work_logs (task_id, timestamp, summary) VALUES ('VT-0001', '2024-05-01 10:00:00.000', 's')");
  });

  // One statement for each of the four foreign keys, with VT-0009 as the task that does not exist.
  const std::vector<std::string> orphans = {
      "INSERT INTO confirmations (task_id, plan, changes, status, created_at) VALUES ('VT-0009', 'p', '[]', "
      "'pending', '2024-05-01 10:00:00.000')",
      "INSERT INTO task_links VALUES ('VT-0001', 'blockedBy', 'VT-0009', '2024-05-01 10:00:00.000')",
      "INSERT INTO task_links VALUES ('VT-0009', 'blockedBy', 'VT-0001', '2024-05-01 10:00:00.000')",
      "INSERT INTO work_logs (task_id, timestamp, summary) VALUES ('VT-0009', '2024-05-01 10:00:00.000', 's')",
  };
  for (const auto& sql : orphans) {
    try {
      // Both statements run in one write, so the error from the second must also undo the first,
      // which on its own would succeed.
      db.write([&](Connection& c) {
        c.execute("UPDATE tasks SET title = 'changed'"); // rolled back with the failure
        c.execute(sql);
      });
      ADD_FAILURE() << sql;
    } catch (const DatabaseError& e) {
      // This compares the extended code, which names the foreign key; the primary code would be
      // the same for other constraint failures such as a duplicate key.
      EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_FOREIGNKEY) << sql;
    }
  }
  EXPECT_EQ(scalar(db.dbQueue(), "SELECT COUNT(*) FROM tasks WHERE title = 'changed'"), "0");

  db.write([](Connection& c) { c.execute("DELETE FROM tasks WHERE id = ?", {"VT-0001"}); });
  // VT-0002 still exists, yet both links must be gone. The table name is joined into the text
  // because SQL cannot bind it as a parameter.
  for (const char* table : {"confirmations", "task_links", "work_logs"}) {
    EXPECT_EQ(scalar(db.dbQueue(), std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  }
}

TEST(ProjectionDatabaseTest, SetSessionIDTouchesOnlySessionAndUpdatedAt) {
  Database db = Database::inMemory();
  db.write([](Connection& c) { fx::taskRow("VT-0001", "running").insert(c); });
  db.setSessionID("stub-session-1234ABCD", "VT-0001", at("2024-05-02 08:00:00.250"));
  // An unknown id is not an error and adds no row. Its later time and different session would show
  // in VT-0001 if the update were not limited to the given id.
  db.setSessionID("stub-session-FFFFFFFF", "VT-0404", at("2024-05-03 08:00:00"));
  auto rows = db.read([](Connection& c) { return core::TaskRow::fetchAll(c); });
  ASSERT_EQ(rows.size(), 1u);
  // The expected row starts from the same fixture and changes two fields, so comparing whole rows
  // also proves that the others kept their values. The .250 shows that milliseconds survive the
  // round trip.
  auto expected = fx::taskRow("VT-0001", "running");
  expected.sessionId = "stub-session-1234ABCD";
  expected.updatedAt = at("2024-05-02 08:00:00.250");
  EXPECT_EQ(rows[0], expected);
}
