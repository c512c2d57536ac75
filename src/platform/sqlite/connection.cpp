#include "platform/sqlite/connection.h"

#include "platform/sqlite/database_error.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <variant>

namespace vorantide::platform::sqlite {

namespace {

// Generated SQL (a list of placeholders) varies a little; anything beyond this many texts is
// prepared afresh each time rather than growing the cache without end.
constexpr std::size_t kMaxCachedStatements = 128;

} // namespace

void Connection::Finalizer::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

void Connection::fail() const {
  throw DatabaseError(DatabaseError::Kind::sqlite, sqlite3_extended_errcode(handle_), sqlite3_errmsg(handle_));
}

void Connection::checkWritable(sqlite3_stmt* statement) const {
  // The same refusal SQLite gives a connection in query-only mode, but decided from the compiled
  // statement: switching that mode on and off around each read would expire every cached statement.
  if (readOnly_ && !sqlite3_stmt_readonly(statement)) {
    throw DatabaseError(DatabaseError::Kind::sqlite, SQLITE_READONLY, sqlite3_errstr(SQLITE_READONLY));
  }
}

// A prepared statement borrowed for one call: from the cache when it is free, otherwise
// prepared for this call alone. Reset and unbound when given back, so that a cached statement
// holds no lock and points at no argument.
class Connection::Lease {
public:
  Lease(Connection& connection, std::string_view sql) : connection_(connection) {
    auto it = connection.cache_.find(sql);
    if (it != connection.cache_.end() && !it->second.inUse) {
      cached_ = &it->second;
    } else {
      StatementPtr prepared = prepare(sql);
      if (it == connection.cache_.end() && connection.cache_.size() < kMaxCachedStatements) {
        cached_ = &connection.cache_.emplace(std::string(sql), Cached{std::move(prepared), false}).first->second;
      } else {
        own_ = std::move(prepared);
      }
    }
    if (cached_) cached_->inUse = true;
  }

  ~Lease() {
    sqlite3_reset(statement());
    sqlite3_clear_bindings(statement());
    if (cached_) cached_->inUse = false;
  }

  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  sqlite3_stmt* statement() const { return cached_ ? cached_->statement.get() : own_.get(); }

  void bind(const Arguments& arguments) {
    sqlite3_stmt* s = statement();
    int expected = sqlite3_bind_parameter_count(s);
    if (static_cast<std::size_t>(expected) != arguments.size()) {
      throw DatabaseError(DatabaseError::Kind::sqlite, SQLITE_RANGE,
                          fmt::format("the statement takes {} arguments, {} were given", expected, arguments.size()));
    }
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      int index = static_cast<int>(i) + 1;
      // The arguments outlive the statement's run and the bindings are cleared after it, so
      // texts are bound without a copy.
      int rc = std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) {
              return sqlite3_bind_null(s, index);
            } else if constexpr (std::is_same_v<V, std::int64_t>) {
              return sqlite3_bind_int64(s, index, v);
            } else if constexpr (std::is_same_v<V, double>) {
              return sqlite3_bind_double(s, index, v);
            } else {
              return sqlite3_bind_text64(s, index, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
            }
          },
          arguments[i].storage());
      if (rc != SQLITE_OK) connection_.fail();
    }
  }

  // One step: true with a row, false when done; an error throws.
  bool step() {
    int rc = sqlite3_step(statement());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    connection_.fail();
  }

private:
  StatementPtr prepare(std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(connection_.handle_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    StatementPtr statement(raw);
    if (rc != SQLITE_OK) connection_.fail();
    if (!statement) {
      throw DatabaseError(DatabaseError::Kind::sqlite, SQLITE_MISUSE, "the SQL text holds no statement");
    }
    // A second statement would be silently ignored: scripts go through executeScript.
    for (const char* p = tail; p && p < sql.data() + sql.size(); ++p) {
      if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
        throw DatabaseError(DatabaseError::Kind::sqlite, SQLITE_MISUSE,
                            "the SQL text holds more than one statement; use executeScript");
      }
    }
    return statement;
  }

  Connection& connection_;
  Cached* cached_ = nullptr;
  StatementPtr own_;
};

Connection::Connection(sqlite3* handle) : handle_(handle) {}

Connection::~Connection() = default;

int Connection::execute(std::string_view sql, const Arguments& arguments) {
  Lease lease(*this, sql);
  lease.bind(arguments);
  checkWritable(lease.statement());
  // The difference of the totals counts only this statement's changes, and 0 for a statement
  // that changes nothing (sqlite3_changes would repeat the previous statement's count).
  int before = sqlite3_total_changes(handle_);
  while (lease.step()) {}
  return sqlite3_total_changes(handle_) - before;
}

void Connection::executeScript(const std::string& sql) {
  if (readOnly_) {
    // Statement by statement, so that each is checked before it runs; those before a refused one
    // have run, as they would have with SQLite refusing it.
    const char* rest = sql.c_str();
    while (*rest) {
      sqlite3_stmt* raw = nullptr;
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v2(handle_, rest, -1, &raw, &tail);
      StatementPtr statement(raw);
      if (rc != SQLITE_OK) fail();
      rest = tail;
      if (!statement) continue; // blanks or a comment
      checkWritable(statement.get());
      while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {}
      if (rc != SQLITE_DONE) fail();
    }
    return;
  }
  char* message = nullptr;
  int rc = sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw DatabaseError(DatabaseError::Kind::sqlite, sqlite3_extended_errcode(handle_), text);
  }
}

void Connection::query(std::string_view sql, const Arguments& arguments, const std::function<bool(const Row&)>& onRow) {
  Lease lease(*this, sql);
  lease.bind(arguments);
  checkWritable(lease.statement());
  if (!lease.step()) return;
  // Names are read after the first step: a statement re-prepared for a changed schema may
  // answer other columns than before ("SELECT *").
  ColumnNames names(lease.statement());
  Row row(lease.statement(), names);
  do {
    if (!onRow(row)) return;
  } while (lease.step());
}

void Connection::each(std::string_view sql, const Arguments& arguments, const std::function<void(const Row&)>& onRow) {
  query(sql, arguments, [&](const Row& row) {
    onRow(row);
    return true;
  });
}

void Connection::firstRow(std::string_view sql, const Arguments& arguments,
                          const std::function<void(const Row&)>& onRow) {
  query(sql, arguments, [&](const Row& row) {
    onRow(row);
    return false;
  });
}

std::int64_t Connection::lastInsertRowID() const { return sqlite3_last_insert_rowid(handle_); }

bool Connection::inTransaction() const { return sqlite3_get_autocommit(handle_) == 0; }

} // namespace vorantide::platform::sqlite
