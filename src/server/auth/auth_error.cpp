/*
 * Gives each authentication failure its fixed text, as string literals that outlive the exception.
 */
#include "server/auth/auth_error.h"

namespace vorantide::server {

const char* AuthError::what() const noexcept {
  switch (kind_) {
  case Kind::missingToken: return "Missing authentication token";
  case Kind::invalidToken: return "Invalid or unknown token";
  case Kind::disabledDevice: return "Device has been disabled";
  }
  // Reached only by a value outside the enumeration.
  return "Invalid or unknown token";
}

} // namespace vorantide::server
