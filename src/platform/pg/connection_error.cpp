/*
 * Builds the whole message at construction from the kind and detail, so what() can be noexcept and
 * just return a pointer into the stored text.
 */
#include "platform/pg/connection_error.h"

#include <utility>

namespace vorantide::platform::pg {

ConnectionError::ConnectionError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {
  switch (kind_) {
  case Kind::connectFailed:
  case Kind::connectTimedOut: text_ = "could not connect to the database: " + detail_; break;
  case Kind::connectionLost: text_ = "lost the database connection: " + detail_; break;
  case Kind::requestFailed: text_ = "database request failed: " + detail_; break;
  // The detail is left out of this text, yet detail() still returns it and operator== compares it.
  case Kind::poolClosed: text_ = "the database client is closed"; break;
  case Kind::poolExhausted: text_ = "no database connection free: " + detail_; break;
  }
}

} // namespace vorantide::platform::pg
