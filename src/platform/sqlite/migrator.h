#pragma once

// Ordered, named schema migrations. The names of applied migrations are kept in the database's
// own bookkeeping table, so each migration runs once per database, in registration order.
//
// Each migration runs in its own transaction together with the insertion of its name. Foreign
// keys are not enforced while it runs (a table can be rebuilt), and every foreign key of the
// database is checked before it commits: a violation fails the migration. A failing migration
// rolls back alone; the ones before it stay applied and the error ends `migrate`.

#include "platform/sqlite/database.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vorantide::platform::sqlite {

class Migrator {
public:
  static constexpr std::string_view kBookkeepingTable = "applied_migrations";

  using Migration = std::function<void(Connection&)>;

  // Names must be unique (std::invalid_argument otherwise).
  void registerMigration(std::string name, Migration migration);
  // A migration made of one SQL script without arguments.
  void registerMigration(std::string name, std::string script);

  // Applies every registered migration whose name is not yet recorded.
  void migrate(const Database& database) const;

  std::vector<std::string> registeredNames() const;
  // The recorded names in the order in which they were applied; empty for a database that has
  // never been migrated.
  static std::vector<std::string> appliedNames(const Database& database);

private:
  void migrateOnce(const Database& database) const;
  struct Entry {
    std::string name;
    Migration migration;
  };
  std::vector<Entry> migrations_;
};

} // namespace vorantide::platform::sqlite
