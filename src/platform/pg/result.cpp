/*
 * Turns the fields of a libpq result into C++ values. A Result hands its pg_result to a shared
 * ResultData, which notes the columns' types and formats and clears the libpq result when its last
 * owner goes. Row::decode and Row::decodeOptional check the column and NULL, then pass a Field to
 * the valueOf specialization for the target type. That one goes by the column's type, checks
 * format and length where the bytes need it, and reports through Field::fail. Row numbers are
 * checked by Result::operator[] and Result::borrow, so Row's own methods check only the column.
 */
#include "platform/pg/result.h"

#include <libpq-fe.h>

#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

namespace vorantide::platform::pg {

namespace detail {
struct ResultData {
  struct Column {
    Oid type;
    bool binary;
  };

  // The destructor does not run if allocating columns throws here, so until construction is
  // complete the result still belongs to the caller.
  explicit ResultData(pg_result* r) : result(r), columns(static_cast<std::size_t>(PQnfields(r))) {
    for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
      // libpq reports format 1 for binary and 0 for text.
      columns[static_cast<std::size_t>(i)] = Column{PQftype(r, i), PQfformat(r, i) == 1};
    }
  }
  ~ResultData() { PQclear(result); }
  // A copy would make two destructors clear the same pg_result.
  ResultData(const ResultData&) = delete;
  ResultData& operator=(const ResultData&) = delete;

  int columnCount() const { return static_cast<int>(columns.size()); }

  pg_result* result;
  std::vector<Column> columns;
};
} // namespace detail

namespace {

using detail::ResultData;

// PostgreSQL counts timestamps in microseconds from 2000-01-01 UTC; this is the distance of that
// day from the Unix epoch, 946,684,800 s.
constexpr std::int64_t kPostgresEpochMicros = 946'684'800'000'000;

// Binary fields arrive in network byte order. Building the value by shifts works whatever the
// host's byte order and the data's alignment: the bytes 01 02 give 0x01, then 0x0102 = 258. The
// caller checks the length first, since sizeof(U) bytes are read regardless.
template <class U>
U readBigEndian(const char* data) {
  U value = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    // Through unsigned char, because a plain char may be signed and a byte from 0x80 up would then
    // set all the higher bits.
    value = static_cast<U>((value << 8) | static_cast<unsigned char>(data[i]));
  }
  return value;
}

// Types whose bytes are the text itself in binary format as well as in text format, so textOf need
// not check the format. jsonb is absent because its binary form has a prefix.
bool isTextual(Oid type) {
  switch (type) {
  case oid::text:
  case oid::varchar:
  case oid::bpchar:
  case oid::name:
  case oid::character:
  case oid::json:
  case oid::unknown: return true;
  default: return false;
  }
}

// The raw bytes of one field with what a decoding error needs to name it.
struct Field {
  const ResultData& data_;
  int row;
  int column;
  std::string_view targetType;
  bool optional = false; // the target is std::optional<targetType>

  const char* data() const { return PQgetvalue(data_.result, row, column); }
  int length() const { return PQgetlength(data_.result, row, column); }
  Oid type() const { return data_.columns[static_cast<std::size_t>(column)].type; }
  bool binary() const { return data_.columns[static_cast<std::size_t>(column)].binary; }

  // Takes the error's column name, type and format from the result, so that decoders pass only the
  // kind. Being noreturn, it can end a function that returns a value.
  [[noreturn]] void fail(RowDecodingError::Kind kind) const {
    const char* name = PQfname(data_.result, column);
    std::string target = optional ? detail::optionalTypeName(targetType) : std::string(targetType);
    throw RowDecodingError(kind, name ? name : "", column, std::move(target), typeName(type()),
                           binary() ? RowDecodingError::Format::binary : RowDecodingError::Format::text);
  }
  void requireLength(int expected) const {
    if (length() != expected) fail(RowDecodingError::Kind::failure);
  }
  // Only our own statements run here and they always ask for binary results; a text-format
  // column is decoded only where the text is the value itself.
  void requireBinary() const {
    if (!binary()) fail(RowDecodingError::Kind::failure);
  }
};

// Reads exactly 16 bytes and writes 32 digits and 4 hyphens, which fill the 36 chars with no
// terminator. The hyphens go before bytes 4, 6, 8 and 10, and a byte 0xAB becomes "AB", high half
// first.
UUIDText uuidText(const unsigned char* bytes) {
  static constexpr char hex[] = "0123456789ABCDEF";
  UUIDText text;
  char* out = text.chars.data();
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
    *out++ = hex[bytes[i] >> 4];
    *out++ = hex[bytes[i] & 15];
  }
  return text;
}

UUIDText uuidOf(const Field& f) {
  f.requireBinary();
  f.requireLength(16);
  return uuidText(reinterpret_cast<const unsigned char*>(f.data()));
}

// Accepts int2 for every caller and the wider types only where allowed, so a value is widened but
// never cut: an int8 column read as std::int32_t is a typeMismatch even when its value would fit.
std::int64_t integer(const Field& f, bool allowInt4, bool allowInt8) {
  switch (f.type()) {
  case oid::int2:
    f.requireBinary();
    f.requireLength(2);
    // The signed cast must come before widening to 64 bits: FF FE reads as 65534, which becomes -2
    // here and would otherwise stay 65534.
    return static_cast<std::int16_t>(readBigEndian<std::uint16_t>(f.data()));
  case oid::int4:
    if (!allowInt4) break;
    f.requireBinary();
    f.requireLength(4);
    return static_cast<std::int32_t>(readBigEndian<std::uint32_t>(f.data()));
  case oid::int8:
    if (!allowInt8) break;
    f.requireBinary();
    f.requireLength(8);
    return static_cast<std::int64_t>(readBigEndian<std::uint64_t>(f.data()));
  default: break;
  }
  f.fail(RowDecodingError::Kind::typeMismatch);
}

} // namespace

namespace detail {
std::string optionalTypeName(std::string_view inner) { return "std::optional<" + std::string(inner) + ">"; }
} // namespace detail

// Row

void Row::checkColumn(int column) const {
  if (column < 0 || column >= data_->columnCount()) {
    throw std::out_of_range("the row has no column " + std::to_string(column));
  }
}

bool Row::isNull(int column) const {
  checkColumn(column);
  return PQgetisnull(data_->result, row_, column) != 0;
}

int Row::columnIndex(std::string_view name) const {
  // PQfnumber folds unquoted names to lower case; column names here are matched exactly.
  const int n = data_->columnCount();
  // When several columns share the name, the first one wins.
  for (int i = 0; i < n; ++i) {
    if (name == PQfname(data_->result, i)) return i;
  }
  throw std::out_of_range("the row has no column named \"" + std::string(name) + "\"");
}

int Row::columnCount() const { return data_->columnCount(); }

namespace {

// The text of a textual or jsonb field as the result holds it; none for another type.
std::optional<std::string_view> textOf(const Field& f) {
  const Oid type = f.type();
  // The view points into the libpq result and takes its length from there, so an empty text gives
  // an empty view and not nullopt.
  if (isTextual(type)) return std::string_view(f.data(), static_cast<std::size_t>(f.length()));
  if (type != oid::jsonb) return std::nullopt;
  // In text format jsonb has no version byte.
  if (!f.binary()) return std::string_view(f.data(), static_cast<std::size_t>(f.length()));
  // Binary jsonb is a version byte (1) followed by the JSON text.
  if (f.length() < 1 || f.data()[0] != 1) f.fail(RowDecodingError::Kind::failure);
  return std::string_view(f.data() + 1, static_cast<std::size_t>(f.length() - 1));
}

// The value of a field known not to be NULL.
template <class T>
T valueOf(const Field& f);

// A uuid is refused here because its text would have to be built, and a view needs characters that
// the result already holds.
template <>
std::string_view valueOf<std::string_view>(const Field& f) {
  if (auto text = textOf(f)) return *text;
  f.fail(RowDecodingError::Kind::typeMismatch);
}

template <>
std::string valueOf<std::string>(const Field& f) {
  if (auto text = textOf(f)) return std::string(*text);
  // The temporary UUIDText lives until the end of the full expression, so its view is still valid
  // while the string copies it.
  if (f.type() == oid::uuid) return std::string(uuidOf(f).view());
  f.fail(RowDecodingError::Kind::typeMismatch);
}

template <>
UUIDText valueOf<UUIDText>(const Field& f) {
  if (f.type() != oid::uuid) f.fail(RowDecodingError::Kind::typeMismatch);
  return uuidOf(f);
}

template <>
bool valueOf<bool>(const Field& f) {
  if (f.type() != oid::boolean) f.fail(RowDecodingError::Kind::typeMismatch);
  f.requireBinary();
  f.requireLength(1);
  return f.data()[0] != 0;
}

template <>
std::int16_t valueOf<std::int16_t>(const Field& f) {
  // Only int2 gets through with both flags false, so the narrowing loses nothing.
  return static_cast<std::int16_t>(integer(f, false, false));
}

template <>
std::int32_t valueOf<std::int32_t>(const Field& f) {
  return static_cast<std::int32_t>(integer(f, true, false));
}

template <>
std::int64_t valueOf<std::int64_t>(const Field& f) {
  return integer(f, true, true);
}

template <>
double valueOf<double>(const Field& f) {
  if (f.type() == oid::float8) {
    f.requireBinary();
    f.requireLength(8);
    return std::bit_cast<double>(readBigEndian<std::uint64_t>(f.data()));
  }
  if (f.type() == oid::float4) {
    f.requireBinary();
    f.requireLength(4);
    // Widening float to double is exact, but shows the float's own rounding: a stored 0.1 reads as
    // about 0.100000001.
    return std::bit_cast<float>(readBigEndian<std::uint32_t>(f.data()));
  }
  f.fail(RowDecodingError::Kind::typeMismatch);
}

template <>
time::Timestamp valueOf<time::Timestamp>(const Field& f) {
  if (f.type() != oid::timestamptz && f.type() != oid::timestamp) f.fail(RowDecodingError::Kind::typeMismatch);
  f.requireBinary();
  f.requireLength(8);
  auto micros = static_cast<std::int64_t>(readBigEndian<std::uint64_t>(f.data()));
  // 'infinity' and '-infinity' are the extreme values; no point in time stands for them.
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  // The last test keeps the addition below from overflowing. Negative values need no such test, as
  // the offset is positive: -946,684,800,000,000 gives 0, the Unix epoch.
  if (micros == max || micros == min || micros > max - kPostgresEpochMicros) f.fail(RowDecodingError::Kind::failure);
  return time::Timestamp(std::chrono::microseconds(micros + kPostgresEpochMicros));
}

} // namespace

template <class T>
T Row::decode(int column, std::string_view targetType) const {
  checkColumn(column);
  const Field f{*data_, row_, column, targetType};
  // NULL must be caught before valueOf: libpq gives it length 0, so a text would read as empty and
  // a number would fail as a wrong length.
  if (PQgetisnull(data_->result, row_, column)) f.fail(RowDecodingError::Kind::missingData);
  return valueOf<T>(f);
}

template <class T>
std::optional<T> Row::decodeOptional(int column) const {
  checkColumn(column);
  // NULL returns before the type is looked at, so a NULL in a column of an unsuitable type gives
  // none rather than a typeMismatch.
  if (PQgetisnull(data_->result, row_, column)) return std::nullopt;
  return valueOf<T>(Field{*data_, row_, column, detail::targetTypeName<T>(), true});
}

// The header only declares these templates, so each type it marks Decodable must be instantiated
// here; one left out would compile in callers and fail to link.
#define VORANTIDE_PG_DECODES(T)                                                                                        \
  template T Row::decode<T>(int, std::string_view) const;                                                              \
  template std::optional<T> Row::decodeOptional<T>(int) const;
VORANTIDE_PG_DECODES(std::string)
VORANTIDE_PG_DECODES(std::string_view)
VORANTIDE_PG_DECODES(bool)
VORANTIDE_PG_DECODES(std::int16_t)
VORANTIDE_PG_DECODES(std::int32_t)
VORANTIDE_PG_DECODES(std::int64_t)
VORANTIDE_PG_DECODES(double)
VORANTIDE_PG_DECODES(time::Timestamp)
VORANTIDE_PG_DECODES(UUIDText)
#undef VORANTIDE_PG_DECODES

// Result

Result::Result() = default;
// A null result leaves data_ empty, the same state as a default-constructed Result, with no rows
// and no columns.
Result::Result(pg_result* result) {
  if (!result) return;
  try {
    data_ = std::make_shared<const ResultData>(result);
  } catch (...) {
    // Ownership was taken with the call, so the result is cleared here when no ResultData came to
    // hold it.
    PQclear(result);
    throw;
  }
}

int Result::size() const { return data_ ? PQntuples(data_->result) : 0; }
int Result::columnCount() const { return data_ ? data_->columnCount() : 0; }

std::string Result::columnName(int column) const {
  if (column < 0 || column >= columnCount())
    throw std::out_of_range("the result has no column " + std::to_string(column));
  // Past the check data_ cannot be null, since columnCount() is 0 without it and refuses every
  // index.
  return PQfname(data_->result, column);
}

Oid Result::columnType(int column) const {
  if (column < 0 || column >= columnCount())
    throw std::out_of_range("the result has no column " + std::to_string(column));
  return data_->columns[static_cast<std::size_t>(column)].type;
}

Row Result::operator[](int row) const {
  if (row < 0 || row >= size()) throw std::out_of_range("the result has no row " + std::to_string(row));
  return Row(data_, row);
}

Row Result::borrow(int row) const {
  if (row < 0 || row >= size()) throw std::out_of_range("the result has no row " + std::to_string(row));
  // The raw pointer selects Row's non-owning constructor, which leaves the shared count alone.
  return Row(data_.get(), row);
}

std::int64_t Result::affectedRows() const {
  if (!data_) return 0;
  const char* text = PQcmdTuples(data_->result);
  std::int64_t n = 0;
  // libpq gives the count as text, empty for a command without one; the loop then ends at once and
  // n stays 0. "12" goes through 1 to 12.
  for (; text && *text >= '0' && *text <= '9'; ++text) n = n * 10 + (*text - '0');
  return n;
}

std::string Result::commandTag() const {
  if (!data_) return {};
  const char* tag = PQcmdStatus(data_->result);
  return tag ? tag : "";
}

} // namespace vorantide::platform::pg
