#pragma once

// One SQLite cell as text for dumps and comparisons in tests: "NULL", the text, or the integer.

#include "platform/sqlite/row.h"

#include <cstdint>
#include <exception>
#include <string>

namespace vorantide::testing {

inline std::string sqliteCellText(const platform::sqlite::Row& row, int index) {
  if (row.isNull(index)) return "NULL";
  try {
    return row.get<std::string>(index);
  } catch (const std::exception&) {
    return std::to_string(row.get<std::int64_t>(index));
  }
}

} // namespace vorantide::testing
