#pragma once

// A one-dimensional array parameter in PostgreSQL's binary form, so that a batch of rows travels
// as one column array per table column and the server unpacks it with unnest(): no text to
// escape, no parsing beyond each element's own receive function.

#include "platform/pg/param.h"
#include "platform/time/timestamp.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vorantide::platform::pg {

// Array type OIDs (fixed in PostgreSQL's catalog).
namespace arrayoid {
inline constexpr Oid boolean = 1000;
inline constexpr Oid text = 1009;
inline constexpr Oid int8 = 1016;
inline constexpr Oid timestamptz = 1185;
inline constexpr Oid jsonb = 3807;
} // namespace arrayoid

class BinaryArrayParam {
public:
  BinaryArrayParam(Oid arrayType, Oid elementType);

  // Each adds one element; the element type must be the array's.
  void addText(std::string_view text);
  void addJSONB(std::string_view json);
  void addInt64(std::int64_t value);
  void addBool(bool value);
  void addTimestamp(time::Timestamp value);
  void addNull();

  std::size_t size() const { return count_; }
  // The parameter: a one-dimensional array with lower bound 1 (or an empty array).
  Param param() const;

private:
  void addElement(std::string_view bytes);

  Oid arrayType_;
  Oid elementType_;
  std::size_t count_ = 0;
  bool hasNull_ = false;
  std::string elements_; // each element as its length (int32, -1 for NULL) and its bytes
};

} // namespace vorantide::platform::pg
