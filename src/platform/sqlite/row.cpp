/*
 * Reads typed values from the row a SQLite statement currently stands on and throws a decoding
 * error when the stored form does not fit the requested type. ColumnNames copies the names out of
 * the statement once, and a read by name is first turned into an index. Each typed read then
 * passes through storage(), which checks the index and refuses NULL before the value is touched.
 * Row owns neither the statement nor the names, so both must outlive it.
 */
#include "platform/sqlite/row.h"

#include "platform/sqlite/database_error.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cmath>
#include <limits>

namespace vorantide::platform::sqlite {

namespace {

std::string_view storageName(int type) {
  switch (type) {
  case SQLITE_INTEGER: return "an integer";
  case SQLITE_FLOAT: return "a real";
  case SQLITE_TEXT: return "text";
  case SQLITE_BLOB: return "a blob";
  default: return "NULL";
  }
}

} // namespace

// The names are copied because SQLite owns the strings it returns and may release them later. For
// columns a, b, a the second emplace of "a" changes nothing, so "a" stays at index 0.
ColumnNames::ColumnNames(sqlite3_stmt* statement) {
  int count = sqlite3_column_count(statement);
  names_.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(statement, i);
    names_.emplace_back(name ? name : "");
  }
  // Keys view the strings of names_, which no longer move once it is filled.
  for (int i = 0; i < count; ++i) indexes_.emplace(names_[static_cast<std::size_t>(i)], i);
}

// The comparison is exact, byte by byte, so "ID" does not find a column named "id".
std::optional<int> ColumnNames::find(std::string_view name) const {
  auto it = indexes_.find(name);
  if (it == indexes_.end()) return std::nullopt;
  return it->second;
}

int Row::columnCount() const { return names_->size(); }

// The name list is indexed without a bounds check of its own, so this must run before names_ or
// the statement is read at a caller's index.
void Row::checkIndex(int index) const {
  if (index < 0 || index >= columnCount()) {
    throw DatabaseError(DatabaseError::Kind::decoding, 0, fmt::format("no column at index {}", index));
  }
}

std::string Row::columnName(int index) const {
  checkIndex(index);
  return (*names_)[index];
}

int Row::columnIndex(std::string_view name) const {
  if (auto index = names_->find(name)) return *index;
  throw DatabaseError(DatabaseError::Kind::decoding, 0, fmt::format("no column named \"{}\" in the row", name));
}

bool Row::isNull(int index) const {
  checkIndex(index);
  return sqlite3_column_type(statement_, index) == SQLITE_NULL;
}

// Never returns, which is why the typed reads can end in a call to it without a return value. The
// index must already be checked, since the name is looked up directly.
void Row::mismatch(int index, std::string_view expected, int found) const {
  throw DatabaseError(DatabaseError::Kind::decoding, 0,
                      fmt::format("column \"{}\" (index {}) holds {} where {} was expected", (*names_)[index], index,
                                  storageName(found), expected));
}

int Row::storage(int index, std::string_view expected) const {
  checkIndex(index);
  int type = sqlite3_column_type(statement_, index);
  if (type == SQLITE_NULL) mismatch(index, expected, type);
  return type;
}

template <>
std::string Row::get<std::string>(int index) const {
  int type = storage(index, "text");
  if (type != SQLITE_TEXT) mismatch(index, "text", type);
  // The text is fetched before its length: sqlite3_column_bytes then counts the bytes of that
  // UTF-8 form. Passing the length keeps any NUL bytes inside the text.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, index)));
}

template <>
std::int64_t Row::get<std::int64_t>(int index) const {
  int type = storage(index, "an integer");
  if (type == SQLITE_INTEGER) return sqlite3_column_int64(statement_, index);
  if (type == SQLITE_FLOAT) {
    // A real with an exact integral value in range reads as that integer; anything else would lose data.
    double d = sqlite3_column_double(statement_, index);
    // The upper bound is exclusive because 2^63 is exactly representable as a double but does not
    // fit, and casting it would be undefined. So 3.0 reads as 3, while 3.5 and
    // 9223372036854775808.0 end in the mismatch below.
    if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<std::int64_t>(d);
    }
  }
  mismatch(index, "an integer", type);
}

template <>
int Row::get<int>(int index) const {
  // Reads at full width first so that 2147483648 is reported as out of range instead of being cut
  // to fit.
  std::int64_t v = get<std::int64_t>(index);
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    throw DatabaseError(DatabaseError::Kind::decoding, 0,
                        fmt::format("column \"{}\" (index {}) holds {}, out of the range of int", (*names_)[index],
                                    index, v));
  }
  return static_cast<int>(v);
}

template <>
bool Row::get<bool>(int index) const {
  int type = storage(index, "a boolean");
  if (type == SQLITE_INTEGER) return sqlite3_column_int64(statement_, index) != 0;
  if (type == SQLITE_FLOAT) return sqlite3_column_double(statement_, index) != 0.0;
  mismatch(index, "a boolean", type);
}

template <>
double Row::get<double>(int index) const {
  int type = storage(index, "a real");
  if (type == SQLITE_FLOAT || type == SQLITE_INTEGER) return sqlite3_column_double(statement_, index);
  mismatch(index, "a real", type);
}

template <>
time::Timestamp Row::get<time::Timestamp>(int index) const {
  int type = storage(index, "a date");
  if (type != SQLITE_TEXT) mismatch(index, "a date", type);
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
  std::string_view view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, index)));
  if (auto t = time::parseSQLite(view)) return *t;
  throw DatabaseError(DatabaseError::Kind::decoding, 0,
                      fmt::format("column \"{}\" (index {}) holds text that is not a date of the form "
                                  "\"yyyy-MM-dd HH:mm:ss.SSS\"",
                                  (*names_)[index], index));
}

} // namespace vorantide::platform::sqlite
