/*
 * Composes the one-line text of a decoding failure once, at construction, so that what() only
 * hands out a stored string, and maps the two enums to their fixed names.
 */
#include "platform/pg/row_decoding_error.h"

#include <utility>

namespace vorantide::platform::pg {

RowDecodingError::RowDecodingError(Kind kind, std::string columnName, int columnIndex, std::string targetType,
                                   std::string postgresType, Format postgresFormat)
    : kind_(kind), columnName_(std::move(columnName)), columnIndex_(columnIndex), targetType_(std::move(targetType)),
      postgresType_(std::move(postgresType)), postgresFormat_(postgresFormat) {
  std::string what;
  switch (kind_) {
  case Kind::typeMismatch: what = "type mismatch"; break;
  case Kind::missingData: what = "NULL where a value is required"; break;
  case Kind::failure: what = "invalid value"; break;
  }
  // Reads the members, since the string parameters have been moved from. Column n at index 2, an
  // int8 in text format read as bool, gives: cannot decode column "n" (index 2, int8 in text
  // format) as bool: type mismatch.
  text_ = "cannot decode column \"" + columnName_ + "\" (index " + std::to_string(columnIndex_) + ", " + postgresType_ +
          " in " + std::string(formatName(postgresFormat_)) + " format) as " + targetType_ + ": " + what;
}

std::string_view RowDecodingError::kindName(Kind kind) {
  switch (kind) {
  case Kind::typeMismatch: return "typeMismatch";
  case Kind::missingData: return "missingData";
  case Kind::failure: return "failure";
  }
  return "failure";
}

std::string_view RowDecodingError::formatName(Format format) { return format == Format::binary ? "binary" : "text"; }

} // namespace vorantide::platform::pg
