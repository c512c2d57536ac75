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
#include <unordered_map>
#include <vector>

struct sqlite3_stmt;

namespace vorantide::platform::sqlite {

// The column names of a query's result, read once per query rather than once per row. A name
// that occurs twice stands for its first column.
class ColumnNames {
public:
  explicit ColumnNames(sqlite3_stmt* statement);
  ColumnNames(const ColumnNames&) = delete; // the index views the names it owns
  ColumnNames& operator=(const ColumnNames&) = delete;
  int size() const { return static_cast<int>(names_.size()); }
  const std::string& operator[](int index) const { return names_[static_cast<std::size_t>(index)]; }
  std::optional<int> find(std::string_view name) const;

private:
  std::vector<std::string> names_;
  std::unordered_map<std::string_view, int> indexes_;
};

class Row {
public:
  Row(sqlite3_stmt* statement, const ColumnNames& names) : statement_(statement), names_(&names) {}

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

  // As optional(name), except that a column the row does not have also gives none: for records
  // whose optional fields a query may leave out. A value of the wrong storage still throws.
  template <class T>
  std::optional<T> optionalIfPresent(std::string_view name) const {
    std::optional<int> index = names_->find(name);
    if (!index) return std::nullopt;
    return optional<T>(*index);
  }

private:
  void checkIndex(int index) const;
  [[noreturn]] void mismatch(int index, std::string_view expected, int found) const;
  // The storage class after the index and NULL checks that every typed read makes.
  int storage(int index, std::string_view expected) const;

  sqlite3_stmt* statement_;
  const ColumnNames* names_;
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
