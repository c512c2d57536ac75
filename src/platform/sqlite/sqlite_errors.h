#pragma once

// Internal to the SQLite layer: runs a call into SQLiteCpp and turns its exception into our
// DatabaseError, keeping SQLite's extended result code.

#include "platform/sqlite/database_error.h"

#include <SQLiteCpp/Exception.h>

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

} // namespace vorantide::platform::sqlite
