/*
 * Brings a database's schema up to date by running, in the order of registration, the migrations
 * whose names it has not recorded. Each one runs in a transaction of its own together with the row
 * that records it, so a failure undoes that migration alone and keeps the earlier ones. The whole
 * pass holds the database's queue, so a migration must work through the Connection it is given: a
 * read or write on the same Database would be refused as reentrant.
 */
#include "platform/sqlite/migrator.h"

#include "platform/sqlite/database_error.h"
#include "platform/sqlite/sqlite_errors.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <stdexcept>
#include <unordered_set>

namespace vorantide::platform::sqlite {

namespace {

constexpr const char* kCreateBookkeeping =
    "CREATE TABLE IF NOT EXISTS applied_migrations (identifier TEXT NOT NULL PRIMARY KEY)";
constexpr const char* kSelectApplied = "SELECT identifier FROM applied_migrations ORDER BY rowid";
constexpr const char* kIsApplied = "SELECT 1 FROM applied_migrations WHERE identifier = ?";
constexpr const char* kRecordApplied = "INSERT INTO applied_migrations (identifier) VALUES (?)";
constexpr const char* kForeignKeyCheck = "PRAGMA foreign_key_check";

bool bookkeepingExists(Connection& c) {
  return c
      .fetchOne("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {Migrator::kBookkeepingTable},
                [](const Row&) { return true; })
      .has_value();
}

void checkForeignKeys(Connection& c, const std::string& migrationName) {
  std::optional<std::string> violation = c.fetchOne(kForeignKeyCheck, {}, [](const Row& row) {
    return fmt::format("a row of \"{}\" refers to a missing row of \"{}\"", row.get<std::string>(0),
                       row.get<std::string>(2));
  });
  if (violation) {
    throw DatabaseError(DatabaseError::Kind::sqlite, SQLITE_CONSTRAINT_FOREIGNKEY,
                        fmt::format("FOREIGN KEY constraint failed after migration \"{}\": {}", migrationName,
                                    *violation));
  }
}

} // namespace

void Migrator::registerMigration(std::string name, Migration migration) {
  for (const auto& entry : migrations_) {
    if (entry.name == name) throw std::invalid_argument(fmt::format("migration \"{}\" is registered twice", name));
  }
  migrations_.push_back({std::move(name), std::move(migration)});
}

void Migrator::registerMigration(std::string name, std::string script) {
  registerMigration(std::move(name), [script = std::move(script)](Connection& c) { c.executeScript(script); });
}

std::vector<std::string> Migrator::registeredNames() const {
  std::vector<std::string> names;
  for (const auto& entry : migrations_) names.push_back(entry.name);
  return names;
}

std::vector<std::string> Migrator::appliedNames(const Database& database) {
  return database.read([](Connection& c) {
    // A read cannot create the table, so a database never migrated answers an empty list.
    if (!bookkeepingExists(c)) return std::vector<std::string>{};
    return c.fetchAll(kSelectApplied, {}, [](const Row& row) { return row.get<std::string>(0); });
  });
}

void Migrator::migrate(const Database& database) const {
  // Openers of one new file create its schema at the same time; each step below is safe to run
  // again after another process did it.
  retryWhileBusy([&] { migrateOnce(database); });
}

void Migrator::migrateOnce(const Database& database) const {
  database.withConnection([&](Connection& c) {
    c.execute(kCreateBookkeeping);
    std::unordered_set<std::string> applied;
    c.each(kSelectApplied, {}, [&](const Row& row) { applied.insert(row.get<std::string>(0)); });

    // With a, b and c registered and a recorded, a is skipped; if b throws, its changes are undone
    // and c is not tried.
    for (const auto& entry : migrations_) {
      if (applied.contains(entry.name)) continue;

      // Enforcement can only be switched outside a transaction; it comes back on in every case.
      c.execute("PRAGMA foreign_keys = OFF");
      struct ForeignKeysOn {
        Connection& c;
        ~ForeignKeysOn() {
          try {
            c.execute("PRAGMA foreign_keys = ON");
          } catch (...) {}
        }
      } foreignKeysOn{c};

      c.executeScript("BEGIN IMMEDIATE");
      try {
        // Another process may have applied it between our look and our write lock.
        bool appliedMeanwhile = c.fetchOne(kIsApplied, {entry.name}, [](const Row&) { return true; }).has_value();
        if (!appliedMeanwhile) {
          entry.migration(c);
          c.execute(kRecordApplied, {entry.name});
          // Must come before COMMIT, so that a violation takes back the migration and its record
          // together.
          checkForeignKeys(c, entry.name);
        }
        c.executeScript("COMMIT");
      } catch (...) {
        // The failure may already have ended the transaction; an error from ROLLBACK must not
        // replace the one rethrown.
        if (c.inTransaction()) {
          try {
            c.executeScript("ROLLBACK");
          } catch (...) {}
        }
        throw;
      }
    }
  });
}

} // namespace vorantide::platform::sqlite
