#pragma once

// Internal to the SQLite layer: runs a call into SQLiteCpp and turns its exception into our
// DatabaseError, keeping SQLite's extended result code.

#include "platform/sqlite/database_error.h"

#include <SQLiteCpp/Exception.h>

#include <chrono>
#include <random>
#include <thread>
#include <utility>

namespace vorantide::platform::sqlite {

template <class F>
decltype(auto) translate(F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (const SQLite::Exception& e) {
    // SQLiteCpp's own checks (no row, bad index) carry -1: report them as a plain SQLITE_ERROR.
    int code = e.getExtendedErrorCode();
    throw DatabaseError(DatabaseError::Kind::sqlite, code < 0 ? 1 : code, e.what());
  }
}

// Runs `fn` again while it fails with SQLITE_BUSY, for up to `patience`. Some steps fail at once
// with SQLITE_BUSY instead of waiting through the busy time-out: while other connections create
// a new file, switch it to WAL or create its schema, SQLite answers busy where waiting could
// deadlock. Such a step is whole and idempotent, so it can simply be run again a moment later.
template <class F>
decltype(auto) retryWhileBusy(F&& fn, std::chrono::milliseconds patience = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  thread_local std::minstd_rand jitter(std::random_device{}());
  for (;;) {
    try {
      return fn();
    } catch (const DatabaseError& e) {
      if (e.kind() != DatabaseError::Kind::sqlite || e.primaryCode() != 5 /* SQLITE_BUSY */ ||
          std::chrono::steady_clock::now() >= deadline) {
        throw;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(1000 + jitter() % 9000));
  }
}

} // namespace vorantide::platform::sqlite
