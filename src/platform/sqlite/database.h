#pragma once

// One SQLite connection behind a serial queue. Every read and write runs on the one connection,
// one at a time, in the order in which callers arrive, and blocks its caller until done. Copies
// of a Database share the connection; it closes when the last copy goes.
//
//   auto n = db.read([](Connection& c) { return c.fetchOne(kCount, {}, ...); });
//   db.write([&](Connection& c) { c.execute(kInsert, {id, title}); });
//
// A file is opened with a busy time-out of 5 s, a WAL journal with synchronous=FULL and
// foreign keys enforced. Writes take the write lock when they begin (BEGIN IMMEDIATE), so a
// write waits for another process's write instead of failing half-way, and readers in other
// processes never make a commit fail.

#include "platform/sqlite/connection.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace vorantide::platform::sqlite {

class Database {
public:
  static constexpr std::chrono::milliseconds kBusyTimeout{5000};

  // Opens the file read-write, creating it when absent. Its directory must exist: it is never
  // created. Fails with DatabaseError (SQLITE_CANTOPEN, SQLITE_NOTADB, ...).
  static Database open(const std::string& path);
  // A new private database that lives in memory as long as the object and its copies.
  static Database inMemory();

  // Runs `op(Connection&)` in a deferred transaction with the connection read-only; any change
  // fails with SQLITE_READONLY. Returns op's result or rethrows its error.
  template <class F>
  auto read(F&& op) const -> std::invoke_result_t<F&, Connection&> {
    return run(Mode::read, op);
  }

  // Runs `op(Connection&)` in an immediate transaction, committed when op returns and rolled back
  // when it throws (the error is rethrown unchanged).
  template <class F>
  auto write(F&& op) const -> std::invoke_result_t<F&, Connection&> {
    return run(Mode::write, op);
  }

  // Runs `op(Connection&)` on the queue outside any transaction, for work that must manage its
  // own transactions or set pragmas (migrations).
  template <class F>
  auto withConnection(F&& op) const -> std::invoke_result_t<F&, Connection&> {
    return run(Mode::plain, op);
  }

  // The file path given to open, ":memory:" for an in-memory database.
  const std::string& path() const;

private:
  enum class Mode { read, write, plain };
  struct State;
  using Thunk = void (*)(void* context, Connection& connection);

  explicit Database(std::shared_ptr<State> state) : state_(std::move(state)) {}

  template <class F>
  auto run(Mode mode, F& op) const -> std::invoke_result_t<F&, Connection&> {
    using R = std::invoke_result_t<F&, Connection&>;
    if constexpr (std::is_void_v<R>) {
      runErased(
          mode, [](void* f, Connection& c) { (*static_cast<F*>(f))(c); }, &op);
    } else {
      struct Context {
        F* op;
        std::optional<R> result;
      } context{&op, std::nullopt};
      runErased(
          mode,
          [](void* p, Connection& c) {
            auto* ctx = static_cast<Context*>(p);
            ctx->result.emplace((*ctx->op)(c));
          },
          &context);
      return std::move(*context.result);
    }
  }

  void runErased(Mode mode, Thunk thunk, void* context) const;

  std::shared_ptr<State> state_;
};

} // namespace vorantide::platform::sqlite
