#pragma once

// The rows of one statement, with typed access to their columns.
//
// row.get<T>(index) and row.get<T>("name") decode one column into T, throwing RowDecodingError
// when they cannot. Targets and the PostgreSQL types they accept:
//   std::string        text, varchar, bpchar, name, "char", json, jsonb (its text), uuid (upper case)
//   std::string_view   as std::string but not uuid: the text where the result holds it, without a
//                      copy; valid while the Result or a Row of it lives
//   bool               bool
//   std::int16_t       int2
//   std::int32_t       int2, int4
//   std::int64_t       int2, int4, int8
//   double             float4, float8
//   time::Timestamp    timestamptz, timestamp (taken as UTC)
//   UUIDText           uuid, as its upper-case text held in the value itself (no allocation)
//   std::optional<T>   as T, with NULL as none (a NULL for any other target is missingData)

#include "platform/pg/param.h"
#include "platform/pg/row_decoding_error.h"
#include "platform/time/timestamp.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

struct pg_result;

namespace vorantide::platform::pg {

class Result;

// The 36 characters of a uuid in upper case, 8-4-4-4-12, held by value.
struct UUIDText {
  std::array<char, 36> chars;
  std::string_view view() const { return std::string_view(chars.data(), chars.size()); }
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct Decodable : std::false_type {};
template <>
struct Decodable<std::string> : std::true_type {};
template <>
struct Decodable<std::string_view> : std::true_type {};
template <>
struct Decodable<bool> : std::true_type {};
template <>
struct Decodable<std::int16_t> : std::true_type {};
template <>
struct Decodable<std::int32_t> : std::true_type {};
template <>
struct Decodable<std::int64_t> : std::true_type {};
template <>
struct Decodable<double> : std::true_type {};
template <>
struct Decodable<time::Timestamp> : std::true_type {};
template <>
struct Decodable<UUIDText> : std::true_type {};

// The fully qualified name of a decoding target, for RowDecodingError.
template <class T>
constexpr std::string_view targetTypeName();
template <>
constexpr std::string_view targetTypeName<std::string>() {
  return "std::string";
}
template <>
constexpr std::string_view targetTypeName<std::string_view>() {
  return "std::string_view";
}
template <>
constexpr std::string_view targetTypeName<bool>() {
  return "bool";
}
template <>
constexpr std::string_view targetTypeName<std::int16_t>() {
  return "std::int16_t";
}
template <>
constexpr std::string_view targetTypeName<std::int32_t>() {
  return "std::int32_t";
}
template <>
constexpr std::string_view targetTypeName<std::int64_t>() {
  return "std::int64_t";
}
template <>
constexpr std::string_view targetTypeName<double>() {
  return "double";
}
template <>
constexpr std::string_view targetTypeName<time::Timestamp>() {
  return "vorantide::platform::time::Timestamp";
}
template <>
constexpr std::string_view targetTypeName<UUIDText>() {
  return "vorantide::platform::pg::UUIDText";
}
std::string optionalTypeName(std::string_view inner);

// A libpq result with its columns' types and formats, looked up once rather than per value.
struct ResultData;
} // namespace detail

// One row. It shares the result's memory, so it stays valid after the Result is gone (as in
// `auto row = (co_await client.query(...)).front();`), except for one taken by Result::borrow.
class Row {
public:
  template <class T>
  T get(int column) const {
    if constexpr (detail::IsOptional<T>::value) {
      using V = typename T::value_type;
      static_assert(detail::Decodable<V>::value, "no PostgreSQL decoding for this type");
      return decodeOptional<V>(column);
    } else {
      static_assert(detail::Decodable<T>::value, "no PostgreSQL decoding for this type");
      return decode<T>(column, detail::targetTypeName<T>());
    }
  }

  // By the column's exact name; a name the row does not have throws std::out_of_range.
  template <class T>
  T get(std::string_view column) const {
    return get<T>(columnIndex(column));
  }

  // Throws std::out_of_range for a column the row does not have.
  bool isNull(int column) const;
  int columnIndex(std::string_view name) const;
  int columnCount() const;
  int index() const { return row_; }

private:
  friend class Result;
  Row(std::shared_ptr<const detail::ResultData> owner, int row)
      : owner_(std::move(owner)), data_(owner_.get()), row_(row) {}
  Row(const detail::ResultData* data, int row) : data_(data), row_(row) {}

  // Both throw RowDecodingError, naming targetType (std::optional<T> for decodeOptional); each
  // tests the field for NULL once.
  template <class T>
  T decode(int column, std::string_view targetType) const;
  template <class T>
  std::optional<T> decodeOptional(int column) const;
  void checkColumn(int column) const;

  std::shared_ptr<const detail::ResultData> owner_; // empty for a borrowed row
  const detail::ResultData* data_;
  int row_;
};

class Result {
public:
  // No rows, no columns.
  Result();
  // Takes ownership of a libpq result.
  explicit Result(pg_result* result);

  int size() const;
  bool empty() const { return size() == 0; }
  int columnCount() const;
  // Throws std::out_of_range for a column the result does not have.
  std::string columnName(int column) const;
  Oid columnType(int column) const;

  // Throws std::out_of_range for a row the result does not have.
  Row operator[](int row) const;
  Row front() const { return (*this)[0]; }
  // As operator[], but the row does not share the result: it is valid only while this Result
  // lives. A loop over many rows reads them without touching the shared count per row.
  Row borrow(int row) const;

  // Rows inserted, updated, deleted or selected, as the server counted them (0 when it did not).
  std::int64_t affectedRows() const;
  // The command tag: "SELECT 1", "INSERT 0 1", "COMMIT", ...
  std::string commandTag() const;

  class iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Row;

    iterator() = default;
    Row operator*() const { return Row(*result_, row_); }
    iterator& operator++() {
      ++row_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++row_;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.row_ == b.row_; }

  private:
    friend class Result;
    iterator(const std::shared_ptr<const detail::ResultData>* result, int row) : result_(result), row_(row) {}
    const std::shared_ptr<const detail::ResultData>* result_ = nullptr;
    int row_ = 0;
  };

  iterator begin() const { return iterator(&data_, 0); }
  iterator end() const { return iterator(&data_, size()); }

private:
  std::shared_ptr<const detail::ResultData> data_;
};

} // namespace vorantide::platform::pg
