/*
 * Renders an error's text once, at construction, so that what() can return a stored string without
 * allocating.
 */
#include "platform/json/decoding_error.h"

namespace vorantide::platform::json {
namespace {

std::string render(DecodingError::Kind kind, const std::string& path, const std::string& detail) {
  switch (kind) {
  case DecodingError::Kind::typeMismatch:
    return "Type mismatch for `" + path + "` key, expected `" + detail + "` type.";
  case DecodingError::Kind::valueNotFound: return "Value not found for `" + path + "` key.";
  // The path is left out of this text; only path() tells it.
  case DecodingError::Kind::keyNotFound: return "Coding key `" + detail + "` not found.";
  case DecodingError::Kind::dataCorrupted:
    if (path.empty()) return "The given data was not valid input: " + detail;
    return "Data corrupted at `" + path + "`: " + detail;
  }
  return detail;
}

} // namespace

// message_ is declared last, so render reads members already filled; the parameters have been
// moved from by then.
DecodingError::DecodingError(Kind kind, std::string path, std::string detail)
    : kind_(kind), path_(std::move(path)), detail_(std::move(detail)), message_(render(kind_, path_, detail_)) {}

} // namespace vorantide::platform::json
