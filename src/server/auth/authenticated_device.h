#pragma once

#include <string>

namespace vorantide::server {

// The enabled device behind a request's bearer token.
struct AuthenticatedDevice {
  std::string id; // the device's UUID, upper-case text with hyphens
  std::string name;

  friend bool operator==(const AuthenticatedDevice&, const AuthenticatedDevice&) = default;
};

} // namespace vorantide::server
