#pragma once

// The local projection: a SQLite database holding the current state of every task of a ledger,
// derived from its event files by the reducer. It is a cache: every row can be rebuilt by
// replaying the ledger.
//
// Copies share one connection (the serial queue of platform::sqlite::Database); reads and
// writes run one at a time and block their caller.

#include "platform/sqlite/database.h"
#include "platform/time/timestamp.h"

#include <string>
#include <utility>

namespace vorantide::core {

class Database {
public:
  // Opens (creating when absent; the directory must exist) and migrates the file at `path`.
  // Opening or migration errors (platform::sqlite::DatabaseError) propagate.
  explicit Database(const std::string& path);
  // The same on a private in-memory database.
  static Database inMemory();

  template <class F>
  decltype(auto) read(F&& op) const {
    return dbQueue_.read(std::forward<F>(op));
  }
  template <class F>
  decltype(auto) write(F&& op) const {
    return dbQueue_.write(std::forward<F>(op));
  }

  // Records an agent session on a task, in the projection only (no event): a rebuild loses it.
  // An id that names no task changes nothing.
  void setSessionID(const std::string& sessionID, const std::string& taskID, platform::time::Timestamp timestamp) const;

  const platform::sqlite::Database& dbQueue() const { return dbQueue_; }

private:
  explicit Database(platform::sqlite::Database dbQueue);

  platform::sqlite::Database dbQueue_;
};

} // namespace vorantide::core
