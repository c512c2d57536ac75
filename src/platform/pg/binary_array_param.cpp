/*
 * Builds a PostgreSQL array value in two stages. The add methods append length-prefixed elements
 * to one buffer while counting them and noting NULLs; param() then writes the header, which needs
 * those totals, and copies the buffer behind it. The object is left unchanged, so more elements
 * may follow.
 */
#include "platform/pg/binary_array_param.h"

#include <limits>
#include <stdexcept>

namespace vorantide::platform::pg {
namespace {

// Network byte order, whatever the host's; going through unsigned makes -1 come out as ff ff ff
// ff.
void appendInt32(std::string& out, std::int32_t value) {
  auto u = static_cast<std::uint32_t>(value);
  out += static_cast<char>((u >> 24) & 0xff);
  out += static_cast<char>((u >> 16) & 0xff);
  out += static_cast<char>((u >> 8) & 0xff);
  out += static_cast<char>(u & 0xff);
}

// The version byte that starts jsonb's binary form.
constexpr char kJSONBVersion = 1;

} // namespace

BinaryArrayParam::BinaryArrayParam(Oid arrayType, Oid elementType) : arrayType_(arrayType), elementType_(elementType) {}

void BinaryArrayParam::addElement(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("array element too large for PostgreSQL");
  }
  appendInt32(elements_, static_cast<std::int32_t>(bytes.size()));
  elements_.append(bytes);
  ++count_;
}

void BinaryArrayParam::addText(std::string_view text) { addElement(text); }

void BinaryArrayParam::addJSONB(std::string_view json) {
  // Uses >= where addElement() uses >, because the version byte counts towards the length: "{}" is
  // stored with length 3.
  if (json.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("array element too large for PostgreSQL");
  }
  appendInt32(elements_, static_cast<std::int32_t>(json.size() + 1));
  elements_ += kJSONBVersion;
  elements_.append(json);
  ++count_;
}

// The temporary from toParam() lives to the end of the statement, long enough for addElement() to
// copy its bytes.
void BinaryArrayParam::addInt64(std::int64_t value) { addElement(*toParam(value).value); }
void BinaryArrayParam::addBool(bool value) { addElement(*toParam(value).value); }
void BinaryArrayParam::addTimestamp(time::Timestamp value) { addElement(*toParam(value).value); }

// A NULL has the length -1 and no bytes after it, which keeps it distinct from an empty text of
// length 0.
void BinaryArrayParam::addNull() {
  appendInt32(elements_, -1);
  hasNull_ = true;
  ++count_;
}

Param BinaryArrayParam::param() const {
  std::string bytes;
  // Five int32 fields of 4 bytes each precede the elements.
  bytes.reserve(20 + elements_.size());
  if (count_ == 0) {
    appendInt32(bytes, 0); // no dimensions
    appendInt32(bytes, 0);
    appendInt32(bytes, static_cast<std::int32_t>(elementType_));
    return Param{arrayType_, std::move(bytes)};
  }
  if (count_ > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("array too long for PostgreSQL");
  }
  appendInt32(bytes, 1);
  appendInt32(bytes, hasNull_ ? 1 : 0);
  appendInt32(bytes, static_cast<std::int32_t>(elementType_));
  appendInt32(bytes, static_cast<std::int32_t>(count_));
  appendInt32(bytes, 1); // lower bound
  bytes += elements_;
  return Param{arrayType_, std::move(bytes)};
}

} // namespace vorantide::platform::pg
