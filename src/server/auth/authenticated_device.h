#pragma once

#include <string>

namespace vorantide::server {

// The device behind a request's bearer token.
struct AuthenticatedDevice {
  std::string id; // the device's UUID, upper-case text with hyphens
  std::string name;
  bool enabled = true; // always true in a result of DeviceAuthenticator::authenticate

  friend bool operator==(const AuthenticatedDevice&, const AuthenticatedDevice&) = default;
};

} // namespace vorantide::server
