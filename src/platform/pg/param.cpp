/*
 * Encodes C++ values as parameters in PostgreSQL's binary format, pairing each value's bytes with
 * its type OID, and names those OIDs as text.
 */
#include "platform/pg/param.h"

#include <bit>
#include <chrono>

namespace vorantide::platform::pg {
namespace {

// Fills the string from its last byte backwards by shifting, so the result does not depend on the
// host's byte order: the 16-bit value 0x0102 gives the bytes 01 02. Callers pass unsigned types,
// which keeps the shift free of sign extension.
template <class U>
std::string bigEndian(U value) {
  std::string out(sizeof(U), '\0');
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    out[sizeof(U) - 1 - i] = static_cast<char>(value & 0xff);
    value = static_cast<U>(value >> 8);
  }
  return out;
}

// PostgreSQL counts timestamps in microseconds from 2000-01-01 00:00:00 UTC.
constexpr std::int64_t kPostgresEpochMicros = 946'684'800'000'000;

} // namespace

std::string typeName(Oid type) {
  switch (type) {
  case oid::boolean: return "bool";
  case oid::bytea: return "bytea";
  case oid::character: return "char";
  case oid::name: return "name";
  case oid::int8: return "int8";
  case oid::int2: return "int2";
  case oid::int4: return "int4";
  case oid::text: return "text";
  case oid::oid: return "oid";
  case oid::json: return "json";
  case oid::float4: return "float4";
  case oid::float8: return "float8";
  case oid::unknown: return "unknown";
  case oid::bpchar: return "bpchar";
  case oid::varchar: return "varchar";
  case oid::date: return "date";
  case oid::timestamp: return "timestamp";
  case oid::timestamptz: return "timestamptz";
  case oid::numeric: return "numeric";
  case oid::uuid: return "uuid";
  case oid::jsonb: return "jsonb";
  default: return "oid:" + std::to_string(type);
  }
}

Param toParam(std::string_view text) { return Param{oid::text, std::string(text)}; }
Param toParam(const std::string& text) { return Param{oid::text, text}; }
// Without this overload a string literal would bind as bool, since pointer to bool is a standard
// conversion and beats the one to string_view. The pointer must not be null, and the text ends at
// its first NUL.
Param toParam(const char* text) { return Param{oid::text, std::string(text)}; }
Param toParam(bool value) { return Param{oid::boolean, std::string(1, value ? '\1' : '\0')}; }
Param toParam(std::int16_t value) { return Param{oid::int2, bigEndian(static_cast<std::uint16_t>(value))}; }
Param toParam(std::int32_t value) { return Param{oid::int4, bigEndian(static_cast<std::uint32_t>(value))}; }
Param toParam(std::int64_t value) { return Param{oid::int8, bigEndian(static_cast<std::uint64_t>(value))}; }
Param toParam(double value) { return Param{oid::float8, bigEndian(std::bit_cast<std::uint64_t>(value))}; }

Param toParam(time::Timestamp value) {
  // An instant before 2000 gives a negative count, which the cast carries over as two's
  // complement. One second after the epoch, 946684801000000 becomes 1000000, sent as 00 00 00 00
  // 00 0F 42 40.
  std::int64_t micros = value.time_since_epoch().count() - kPostgresEpochMicros;
  return Param{oid::timestamptz, bigEndian(static_cast<std::uint64_t>(micros))};
}

Param toParam(std::nullopt_t) { return Param{0, std::nullopt}; }

} // namespace vorantide::platform::pg
