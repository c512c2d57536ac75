#pragma once

// One result row of a query, valid only inside the callback that receives it.
//
// Reads are strict: a required read of a NULL column, of a column that is not there, or of a
// value stored in another form (text where an integer was expected, a date that does not parse)
// throws DatabaseError::Kind::decoding instead of handing back a default value.

#include "platform/time/timestamp.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace SQLite {
class Statement;
}

namespace vorantide::platform::sqlite {

class Row {
public:
  explicit Row(const SQLite::Statement& statement) : statement_(&statement) {}

  int columnCount() const;
  std::string columnName(int index) const;
  // The index of the column with this name; a decoding error when there is none.
  int columnIndex(std::string_view name) const;

  bool isNull(int index) const;
  bool isNull(std::string_view name) const { return isNull(columnIndex(name)); }

  // T is one of std::string, std::int64_t, int, bool, double, time::Timestamp.
  template <class T>
  T get(int index) const;
  template <class T>
  T get(std::string_view name) const {
    return get<T>(columnIndex(name));
  }

  // NULL gives none; any other value must read as T.
  template <class T>
  std::optional<T> optional(int index) const {
    if (isNull(index)) return std::nullopt;
    return get<T>(index);
  }
  template <class T>
  std::optional<T> optional(std::string_view name) const {
    return optional<T>(columnIndex(name));
  }

private:
  const SQLite::Statement* statement_;
};

template <>
std::string Row::get<std::string>(int index) const;
template <>
std::int64_t Row::get<std::int64_t>(int index) const;
template <>
int Row::get<int>(int index) const;
template <>
bool Row::get<bool>(int index) const;
template <>
double Row::get<double>(int index) const;
template <>
time::Timestamp Row::get<time::Timestamp>(int index) const;

} // namespace vorantide::platform::sqlite
