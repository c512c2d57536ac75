/*
 * Runs Migrator on fresh in-memory databases, with migrations registered as callbacks or as SQL
 * scripts. Each test registers them in order, calls migrate, and compares the recorded names with
 * the resulting tables or the error that ended the run. Together they show that a migration's
 * changes and its record stand or fall as one, while earlier migrations stay applied.
 */
#include "platform/sqlite/migrator.h"

#include "platform/sqlite/database_error.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>
#include <vector>

using namespace vorantide::platform::sqlite;

namespace {

// Lists table names in alphabetical order without SQLite's internal ones. The migrator's own
// applied_migrations table is not filtered out, so it appears in the expected lists.
std::vector<std::string> tables(Database& db) {
  return db.read([](Connection& c) {
    return c.fetchAll("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name",
                      {}, [](const Row& r) { return r.get<std::string>(0); });
  });
}

} // namespace

TEST(SqliteMigratorTest, AppliesInOrderOnceAndRecordsNames) {
  Database db = Database::inMemory();
  // Declared before the migrator because the registered callbacks hold a reference to it.
  std::vector<std::string> ran;
  Migrator m;
  // The names sort opposite to their registration, so running or listing them alphabetically would
  // be noticed.
  m.registerMigration("b_first", [&](Connection& c) {
    ran.push_back("b_first");
    c.executeScript("CREATE TABLE a (id INTEGER PRIMARY KEY)");
  });
  m.registerMigration("a_second", [&](Connection& c) {
    ran.push_back("a_second");
    c.executeScript("CREATE TABLE b (a_id INTEGER REFERENCES a(id))");
  });
  m.migrate(db);
  // The second call finds both names recorded and must run neither callback again.
  m.migrate(db);
  EXPECT_EQ(ran, (std::vector<std::string>{"b_first", "a_second"}));
  EXPECT_EQ(Migrator::appliedNames(db), (std::vector<std::string>{"b_first", "a_second"}));

  // A later registration runs alone on the next migrate.
  m.registerMigration("c_third", "CREATE TABLE c (v)");
  m.migrate(db);
  EXPECT_EQ(tables(db), (std::vector<std::string>{"a", "applied_migrations", "b", "c"}));
  // Still 2: the third migration is a script that does not touch ran, and the two callbacks were
  // not repeated.
  EXPECT_EQ(ran.size(), 2u);
  EXPECT_THROW(m.registerMigration("a_second", "SELECT 1"), std::invalid_argument);
}

TEST(SqliteMigratorTest, FailingMigrationRollsBackAloneAndEndsMigrate) {
  Database db = Database::inMemory();
  Migrator m;
  m.registerMigration("v1", "CREATE TABLE one (v)");
  m.registerMigration("v2", "CREATE TABLE two (v); CREATE TABLE one (v);"); // second statement fails
  m.registerMigration("v3", "CREATE TABLE three (v)");
  try {
    m.migrate(db);
    FAIL() << "migrate should fail";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.primaryCode(), SQLITE_ERROR);
  }
  // v1 was committed on its own and stays. v2 is undone including its table two, which had already
  // been created, and v3 is not reached.
  EXPECT_EQ(Migrator::appliedNames(db), std::vector<std::string>{"v1"});
  EXPECT_EQ(tables(db), (std::vector<std::string>{"applied_migrations", "one"}));
}

TEST(SqliteMigratorTest, ForeignKeysAreCheckedWhenAMigrationEndsNotWhileItRuns) {
  Database db = Database::inMemory();
  Migrator m;
  m.registerMigration("parents", "CREATE TABLE parent (id INTEGER PRIMARY KEY)");
  // Children inserted before their parent: fine while the migration runs.
  m.registerMigration("children_then_parent", "CREATE TABLE child (p INTEGER NOT NULL REFERENCES parent(id));"
                                              "INSERT INTO child VALUES (1); INSERT INTO parent VALUES (1);");
  // No parent 2 exists, and nothing later in this migration adds one, so the check at its end
  // fails.
  m.registerMigration("orphan", "INSERT INTO child VALUES (2)");
  try {
    m.migrate(db);
    FAIL() << "the orphan migration should fail";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_FOREIGNKEY);
  }
  // The orphan migration is not recorded, while the one that inserted the child first passed
  // because its parent existed by the end.
  EXPECT_EQ(Migrator::appliedNames(db), (std::vector<std::string>{"parents", "children_then_parent"}));
  // Enforcement is back on for ordinary writes.
  EXPECT_THROW(db.write([](Connection& c) { c.execute("INSERT INTO child VALUES (3)"); }), DatabaseError);
}
