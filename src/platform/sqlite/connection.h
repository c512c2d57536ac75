#pragma once

// The handle that read and write operations receive: raw SQL with positional "?" arguments.
// It exists only inside Database::read/write/withConnection and must not escape them. Inside a
// read it refuses, before running it, every statement that would change the database
// (SQLITE_READONLY, "attempt to write a readonly database").

#include "platform/sqlite/row.h"
#include "platform/sqlite/value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vorantide::platform::sqlite {

class Connection {
public:
  explicit Connection(sqlite3* handle);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement to its end; answers the number of rows it changed. Rows it may answer are
  // skipped. The number of arguments must match the statement's placeholders.
  int execute(std::string_view sql, const Arguments& arguments = {});

  // Runs a script of several statements without arguments (schema changes).
  void executeScript(const std::string& sql);

  // Runs a query and hands each row to `onRow`, in order.
  void each(std::string_view sql, const Arguments& arguments, const std::function<void(const Row&)>& onRow);

  // Every row decoded by `decode` (a function of `const Row&`).
  template <class F>
  auto fetchAll(std::string_view sql, const Arguments& arguments, F&& decode)
      -> std::vector<std::invoke_result_t<F&, const Row&>> {
    std::vector<std::invoke_result_t<F&, const Row&>> out;
    each(sql, arguments, [&](const Row& row) { out.push_back(decode(row)); });
    return out;
  }

  // The first row decoded by `decode`, none when the query answers no row.
  template <class F>
  auto fetchOne(std::string_view sql, const Arguments& arguments, F&& decode)
      -> std::optional<std::invoke_result_t<F&, const Row&>> {
    std::optional<std::invoke_result_t<F&, const Row&>> out;
    firstRow(sql, arguments, [&](const Row& row) { out.emplace(decode(row)); });
    return out;
  }

  // The rowid of the last successful insert on this connection.
  std::int64_t lastInsertRowID() const;
  // Whether a transaction is open (false in autocommit mode).
  bool inTransaction() const;

  sqlite3* handle() { return handle_; }

private:
  friend class Database;
  class Lease;
  struct Finalizer {
    void operator()(sqlite3_stmt* statement) const;
  };
  using StatementPtr = std::unique_ptr<sqlite3_stmt, Finalizer>;
  // Prepared statements by SQL text. A statement in use (a query run from inside another
  // query's row callback with the same text) is not shared: a second one is prepared.
  struct Cached {
    StatementPtr statement;
    bool inUse = false;
  };

  // Runs the query; hands each row to onRow while it answers true.
  void query(std::string_view sql, const Arguments& arguments, const std::function<bool(const Row&)>& onRow);
  void firstRow(std::string_view sql, const Arguments& arguments, const std::function<void(const Row&)>& onRow);
  [[noreturn]] void fail() const;
  // Throws the read-only refusal when the connection is inside a read and `statement` would write.
  void checkWritable(sqlite3_stmt* statement) const;
  // Set by Database for the body of a read.
  void setReadOnly(bool readOnly) { readOnly_ = readOnly; }

  // Looked up by the caller's text as it is, without a string made for each execution.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };

  sqlite3* handle_;
  bool readOnly_ = false;
  std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> cache_;
};

} // namespace vorantide::platform::sqlite
