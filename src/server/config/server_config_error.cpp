/*
 * Composes the error text once, at construction, so that what() can stay noexcept and only hand
 * out the stored string.
 */
#include "server/config/server_config_error.h"

namespace vorantide::server {

ServerConfigError::ServerConfigError(Kind kind, std::string value, std::string variable)
    : kind_(kind), value_(std::move(value)), variable_(std::move(variable)) {
  // The parameters have been moved from by now, so the text is built from the members.
  switch (kind_) {
  case Kind::missingEnvironmentVariable: description_ = "Missing required environment variable: " + value_; break;
  case Kind::invalidPort: description_ = "Invalid VORANTIDE_SERVER_PORT value: " + value_; break;
  case Kind::invalidValue: description_ = "Invalid " + variable_ + " value: " + value_; break;
  }
}

} // namespace vorantide::server
