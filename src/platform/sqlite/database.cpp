#include "platform/sqlite/database.h"

#include "platform/sqlite/database_error.h"
#include "platform/sqlite/sqlite_errors.h"

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace vorantide::platform::sqlite {

namespace {

constexpr const char* kMemoryPath = ":memory:";

// A first-come first-served lock: callers are served in the order in which they asked.
class TicketLock {
public:
  void lock() {
    std::unique_lock guard(mutex_);
    std::uint64_t ticket = next_++;
    turn_.wait(guard, [&] { return serving_ == ticket; });
  }
  void unlock() {
    {
      std::lock_guard guard(mutex_);
      ++serving_;
    }
    turn_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
};

void rollbackQuietly(Connection& connection) noexcept {
  // Some failures (a full disk, an I/O error) have already ended the transaction.
  if (!connection.inTransaction()) return;
  try {
    connection.executeScript("ROLLBACK");
  } catch (...) {}
}

} // namespace

struct Database::State {
  std::string path;
  // Declared before the connection so that the connection's statements are finalised first.
  SQLite::Database handle;
  Connection connection;
  TicketLock queue;
  std::atomic<std::thread::id> owner{};

  // Access is serialised by the queue, so SQLite's own per-call mutex is left out.
  State(std::string p, int flags)
      : path(std::move(p)), handle(translate([&] { return SQLite::Database(path, flags | SQLite::OPEN_NOMUTEX); })),
        connection(handle.getHandle()) {}
};

Database Database::open(const std::string& path) {
  if (path.empty()) {
    throw DatabaseError(DatabaseError::Kind::sqlite, SQLITE_CANTOPEN,
                        "unable to open database file: the path is empty");
  }
  auto state = std::make_shared<State>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  Connection& c = state->connection;
  // Before anything else touches the file, so that every statement below waits for others.
  translate([&] { state->handle.setBusyTimeout(static_cast<int>(kBusyTimeout.count())); });
  retryWhileBusy([&] {
    // journal_mode answers the mode in effect; a file system without shared memory keeps the
    // rollback journal, which still works, only with readers and writers excluding each other.
    c.each("PRAGMA journal_mode = WAL", {}, [](const Row&) {});
  });
  c.execute("PRAGMA synchronous = FULL");
  c.execute("PRAGMA foreign_keys = ON");
  return Database(std::move(state));
}

Database Database::inMemory() {
  auto state = std::make_shared<State>(kMemoryPath, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  state->connection.execute("PRAGMA foreign_keys = ON");
  return Database(std::move(state));
}

const std::string& Database::path() const { return state_->path; }

void Database::runErased(Mode mode, Thunk thunk, void* context) const {
  State& state = *state_;
  // Waiting for the queue from inside an operation on it would never end.
  if (state.owner.load() == std::this_thread::get_id()) {
    throw DatabaseError(DatabaseError::Kind::reentrant, 0,
                        "a read or write was started from inside another operation on the same database");
  }
  std::lock_guard guard(state.queue);
  state.owner.store(std::this_thread::get_id());
  struct OwnerReset {
    State& state;
    ~OwnerReset() { state.owner.store(std::thread::id{}); }
  } ownerReset{state};

  // The transaction's own statements go through the statement cache like any other: compiling
  // them afresh for every read and write cost more than many of the operations they frame.
  Connection& c = state.connection;
  switch (mode) {
  case Mode::plain: thunk(context, c); return;
  case Mode::read: {
    c.execute("BEGIN DEFERRED");
    try {
      {
        c.setReadOnly(true);
        struct WritableAgain {
          Connection& c;
          ~WritableAgain() { c.setReadOnly(false); }
        } writableAgain{c};
        thunk(context, c);
      }
      c.execute("COMMIT");
    } catch (...) {
      rollbackQuietly(c);
      throw;
    }
    return;
  }
  case Mode::write:
    c.execute("BEGIN IMMEDIATE");
    try {
      thunk(context, c);
      c.execute("COMMIT");
    } catch (...) {
      rollbackQuietly(c);
      throw;
    }
    return;
  }
}

} // namespace vorantide::platform::sqlite
