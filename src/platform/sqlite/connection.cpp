#include "platform/sqlite/connection.h"

#include "platform/sqlite/database_error.h"
#include "platform/sqlite/sqlite_errors.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <variant>

namespace vorantide::platform::sqlite {

namespace {

// Generated SQL (a list of placeholders) varies a little; anything beyond this many texts is
// prepared afresh each time rather than growing the cache without end.
constexpr std::size_t kMaxCachedStatements = 128;

} // namespace

// A prepared statement borrowed for one call: from the cache when it is free, otherwise
// prepared for this call alone. Reset and unbound when returned.
class Connection::Lease {
public:
  Lease(Connection& connection, std::string_view sql) {
    std::string key(sql);
    auto it = connection.cache_.find(key);
    if (it != connection.cache_.end() && !it->second.inUse) {
      cached_ = &it->second;
    } else if (it == connection.cache_.end() && connection.cache_.size() < kMaxCachedStatements) {
      auto statement = translate([&] { return std::make_unique<SQLite::Statement>(*connection.database_, key); });
      cached_ = &connection.cache_.emplace(std::move(key), Cached{std::move(statement), false}).first->second;
    } else {
      own_ = translate([&] { return std::make_unique<SQLite::Statement>(*connection.database_, key); });
    }
    if (cached_) cached_->inUse = true;
  }

  ~Lease() {
    SQLite::Statement& s = statement();
    s.tryReset();
    try {
      s.clearBindings();
    } catch (...) {
    }
    if (cached_) cached_->inUse = false;
  }

  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  SQLite::Statement& statement() { return cached_ ? *cached_->statement : *own_; }

  void bind(const Arguments& arguments) {
    SQLite::Statement& s = statement();
    int expected = s.getBindParameterCount();
    if (static_cast<std::size_t>(expected) != arguments.size()) {
      throw DatabaseError(DatabaseError::Kind::sqlite, SQLITE_RANGE,
                          fmt::format("the statement takes {} arguments, {} were given", expected, arguments.size()));
    }
    translate([&] {
      for (std::size_t i = 0; i < arguments.size(); ++i) {
        int index = static_cast<int>(i) + 1;
        std::visit(
            [&](const auto& v) {
              using V = std::decay_t<decltype(v)>;
              if constexpr (std::is_same_v<V, std::monostate>) {
                s.bind(index);
              } else if constexpr (std::is_same_v<V, std::string>) {
                s.bindNoCopy(index, v); // the arguments outlive the statement's run
              } else {
                s.bind(index, v);
              }
            },
            arguments[i].storage());
      }
    });
  }

private:
  Cached* cached_ = nullptr;
  std::unique_ptr<SQLite::Statement> own_;
};

Connection::Connection(SQLite::Database& database) : database_(&database) {}

Connection::~Connection() = default;

int Connection::execute(std::string_view sql, const Arguments& arguments) {
  Lease lease(*this, sql);
  lease.bind(arguments);
  sqlite3* handle = database_->getHandle();
  // The difference of the totals counts only this statement's changes, and 0 for a statement
  // that changes nothing (sqlite3_changes would repeat the previous statement's count).
  int before = sqlite3_total_changes(handle);
  translate([&] {
    SQLite::Statement& s = lease.statement();
    while (s.executeStep()) {
    }
  });
  return sqlite3_total_changes(handle) - before;
}

void Connection::executeScript(const std::string& sql) {
  translate([&] { database_->exec(sql); });
}

void Connection::each(std::string_view sql, const Arguments& arguments, const std::function<void(const Row&)>& onRow) {
  Lease lease(*this, sql);
  lease.bind(arguments);
  SQLite::Statement& s = lease.statement();
  Row row(s);
  while (translate([&] { return s.executeStep(); })) onRow(row);
}

void Connection::firstRow(std::string_view sql, const Arguments& arguments,
                          const std::function<void(const Row&)>& onRow) {
  Lease lease(*this, sql);
  lease.bind(arguments);
  SQLite::Statement& s = lease.statement();
  if (translate([&] { return s.executeStep(); })) onRow(Row(s));
}

std::int64_t Connection::lastInsertRowID() const { return database_->getLastInsertRowid(); }

bool Connection::inTransaction() const { return sqlite3_get_autocommit(database_->getHandle()) == 0; }

} // namespace vorantide::platform::sqlite
