#pragma once

#include "client/environment.h"

#include <string>

namespace vorantide::client {

// Where a client's requests go and which device token they carry.
struct RemoteConfig {
  // The server's API base URL, possibly with a path of its own. Held as its text; whoever made
  // the configuration has checked that it parses (a request fails when it does not).
  std::string apiURL;
  std::string deviceToken;

  // From VORANTIDE_API_URL (a URL with a scheme) and VORANTIDE_DEVICE_TOKEN (not empty, taken
  // unchanged) of the given environment; throws RemoteConfigError.
  static RemoteConfig fromEnvironment(const Environment& environment);

  friend bool operator==(const RemoteConfig&, const RemoteConfig&) = default;
};

} // namespace vorantide::client
