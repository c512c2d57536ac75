#pragma once

// Query parameters in PostgreSQL's binary form, each with an explicit type, so that the server
// never guesses a type and never parses a value as text (a NUL byte in a text value is then
// refused by the server instead of cutting the value short).
//
// Types of bound values: std::string / std::string_view / const char* -> text, bool -> bool,
// std::int16_t -> int2, std::int32_t -> int4, std::int64_t -> int8, double -> float8,
// platform::time::Timestamp -> timestamptz, std::optional<T> -> NULL of T's type when empty.
// uuid and jsonb columns take text with a cast in the statement: "$1::uuid", "$2::jsonb".

#include "platform/time/timestamp.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorantide::platform::pg {

using Oid = std::uint32_t;

// The type OIDs the client binds and decodes (fixed in PostgreSQL's catalog).
namespace oid {
inline constexpr Oid boolean = 16;
inline constexpr Oid bytea = 17;
inline constexpr Oid character = 18;
inline constexpr Oid name = 19;
inline constexpr Oid int8 = 20;
inline constexpr Oid int2 = 21;
inline constexpr Oid int4 = 23;
inline constexpr Oid text = 25;
inline constexpr Oid oid = 26;
inline constexpr Oid json = 114;
inline constexpr Oid float4 = 700;
inline constexpr Oid float8 = 701;
inline constexpr Oid unknown = 705;
inline constexpr Oid bpchar = 1042;
inline constexpr Oid varchar = 1043;
inline constexpr Oid date = 1082;
inline constexpr Oid timestamp = 1114;
inline constexpr Oid timestamptz = 1184;
inline constexpr Oid numeric = 1700;
inline constexpr Oid uuid = 2950;
inline constexpr Oid jsonb = 3802;
} // namespace oid

// PostgreSQL's name of a type OID ("int8"), or "oid:<n>" for one not listed above.
std::string typeName(Oid type);

// One bound parameter: its type and its binary value, none for NULL.
struct Param {
  Oid type = 0;
  std::optional<std::string> value;

  friend bool operator==(const Param&, const Param&) = default;
};

Param toParam(std::string_view text);
Param toParam(const std::string& text);
Param toParam(const char* text);
Param toParam(bool value);
Param toParam(std::int16_t value);
Param toParam(std::int32_t value);
Param toParam(std::int64_t value);
Param toParam(double value);
Param toParam(time::Timestamp value);
// An untyped NULL: the server infers the type from the statement.
Param toParam(std::nullopt_t);
inline Param toParam(const Param& param) { return param; }
// A char is almost always a mistake for a one-character text or a small number: say which.
Param toParam(char) = delete;

// GCC's sanitizer builds see through the inlining and take the engaged branch for a read of an
// empty optional. clang has no such warning.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
template <class T>
Param toParam(const std::optional<T>& value) {
  if (value.has_value()) return toParam(*value);
  Param null = toParam(T{});
  null.value.reset();
  return null;
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

} // namespace vorantide::platform::pg
