#include "platform/sqlite/row.h"

#include "platform/sqlite/database_error.h"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <cmath>
#include <limits>

namespace vorantide::platform::sqlite {

namespace {

std::string_view storageName(int type) {
  switch (type) {
  case SQLITE_INTEGER:
    return "an integer";
  case SQLITE_FLOAT:
    return "a real";
  case SQLITE_TEXT:
    return "text";
  case SQLITE_BLOB:
    return "a blob";
  default:
    return "NULL";
  }
}

} // namespace

int Row::columnCount() const { return statement_->getColumnCount(); }

std::string Row::columnName(int index) const {
  if (index < 0 || index >= columnCount()) {
    throw DatabaseError(DatabaseError::Kind::decoding, 0, fmt::format("no column at index {}", index));
  }
  return statement_->getColumnName(index);
}

int Row::columnIndex(std::string_view name) const {
  int count = columnCount();
  for (int i = 0; i < count; ++i) {
    if (name == statement_->getColumnName(i)) return i;
  }
  throw DatabaseError(DatabaseError::Kind::decoding, 0, fmt::format("no column named \"{}\" in the row", name));
}

bool Row::isNull(int index) const {
  if (index < 0 || index >= columnCount()) {
    throw DatabaseError(DatabaseError::Kind::decoding, 0, fmt::format("no column at index {}", index));
  }
  return statement_->isColumnNull(index);
}

namespace {

[[noreturn]] void mismatch(const SQLite::Statement& statement, int index, std::string_view expected, int found) {
  throw DatabaseError(DatabaseError::Kind::decoding, 0,
                      fmt::format("column \"{}\" (index {}) holds {} where {} was expected",
                                  statement.getColumnName(index), index, storageName(found), expected));
}

// The column after the index and NULL checks that every typed read makes.
SQLite::Column column(const Row& row, const SQLite::Statement& statement, int index, std::string_view expected) {
  if (row.isNull(index)) mismatch(statement, index, expected, SQLITE_NULL);
  return statement.getColumn(index);
}

} // namespace

template <>
std::string Row::get<std::string>(int index) const {
  auto c = column(*this, *statement_, index, "text");
  if (c.getType() != SQLITE_TEXT) mismatch(*statement_, index, "text", c.getType());
  return c.getString();
}

template <>
std::int64_t Row::get<std::int64_t>(int index) const {
  auto c = column(*this, *statement_, index, "an integer");
  switch (c.getType()) {
  case SQLITE_INTEGER:
    return c.getInt64();
  case SQLITE_FLOAT: {
    // A real with an exact integral value in range reads as that integer; anything else would lose data.
    double d = c.getDouble();
    if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<std::int64_t>(d);
    }
    break;
  }
  default:
    break;
  }
  mismatch(*statement_, index, "an integer", c.getType());
}

template <>
int Row::get<int>(int index) const {
  std::int64_t v = get<std::int64_t>(index);
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    throw DatabaseError(DatabaseError::Kind::decoding, 0,
                        fmt::format("column \"{}\" (index {}) holds {}, out of the range of int",
                                    statement_->getColumnName(index), index, v));
  }
  return static_cast<int>(v);
}

template <>
bool Row::get<bool>(int index) const {
  auto c = column(*this, *statement_, index, "a boolean");
  if (c.getType() == SQLITE_INTEGER) return c.getInt64() != 0;
  if (c.getType() == SQLITE_FLOAT) return c.getDouble() != 0.0;
  mismatch(*statement_, index, "a boolean", c.getType());
}

template <>
double Row::get<double>(int index) const {
  auto c = column(*this, *statement_, index, "a real");
  if (c.getType() == SQLITE_FLOAT || c.getType() == SQLITE_INTEGER) return c.getDouble();
  mismatch(*statement_, index, "a real", c.getType());
}

template <>
time::Timestamp Row::get<time::Timestamp>(int index) const {
  auto c = column(*this, *statement_, index, "a date");
  if (c.getType() != SQLITE_TEXT) mismatch(*statement_, index, "a date", c.getType());
  std::string text = c.getString();
  if (auto t = time::parseSQLite(text)) return *t;
  throw DatabaseError(DatabaseError::Kind::decoding, 0,
                      fmt::format("column \"{}\" (index {}) holds text that is not a date of the form "
                                  "\"yyyy-MM-dd HH:mm:ss.SSS\"",
                                  statement_->getColumnName(index), index));
}

} // namespace vorantide::platform::sqlite
