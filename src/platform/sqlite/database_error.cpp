/*
 * Builds an error's full text once, in the constructor, so that what() only hands out a stored
 * string.
 */
#include "platform/sqlite/database_error.h"

#include <fmt/format.h>

namespace vorantide::platform::sqlite {

namespace {

std::string describe(DatabaseError::Kind kind, int code, const std::string& message) {
  switch (kind) {
  case DatabaseError::Kind::sqlite: return fmt::format("SQLite error {}: {}", code, message);
  case DatabaseError::Kind::decoding: return fmt::format("SQLite row decoding error: {}", message);
  case DatabaseError::Kind::reentrant: return fmt::format("SQLite reentrant access: {}", message);
  }
  return message;
}

} // namespace

// text_ is built from message_, since the parameter has been moved from; this needs text_ declared
// after the other members.
DatabaseError::DatabaseError(Kind kind, int code, std::string message)
    : kind_(kind), code_(code), message_(std::move(message)), text_(describe(kind_, code_, message_)) {}

} // namespace vorantide::platform::sqlite
