#pragma once

// A positional argument of a statement. Statements take their arguments as a list of values so
// that every value reaches SQLite bound, never spliced into the SQL text:
//
//   db.execute(kUpdateState, {state, timestamp, id});

#include "platform/time/timestamp.h"

#include <concepts>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorantide::platform::sqlite {

class Value {
public:
  using Storage = std::variant<std::monostate, std::int64_t, double, std::string>;

  Value() = default; // NULL
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  // Booleans are stored as 1 and 0.
  Value(bool v) : storage_(static_cast<std::int64_t>(v ? 1 : 0)) {}
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I v) : storage_(static_cast<std::int64_t>(v)) {}
  Value(double v) : storage_(v) {}
  Value(std::string v) : storage_(std::move(v)) {}
  Value(std::string_view v) : storage_(std::string(v)) {}
  Value(const char* v) : storage_(std::string(v)) {}
  // Points in time are stored as UTC text "yyyy-MM-dd HH:mm:ss.SSS", floored to the millisecond.
  Value(time::Timestamp v) : storage_(time::formatSQLite(v)) {}
  // An absent optional is NULL.
  template <class T>
  Value(const std::optional<T>& v) : Value(v ? Value(*v) : Value()) {}

  const Storage& storage() const { return storage_; }
  bool isNull() const { return std::holds_alternative<std::monostate>(storage_); }

  bool operator==(const Value&) const = default;

private:
  Storage storage_;
};

using Arguments = std::vector<Value>;

} // namespace vorantide::platform::sqlite
