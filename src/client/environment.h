#pragma once

#include <map>
#include <optional>
#include <string>

namespace vorantide::client {

// The environment variables that the host program hands to the client library. The library never
// reads the process environment itself: whatever it needs (HOME, the server and token variables,
// the proxy variables) comes through one of these.
using Environment = std::map<std::string, std::string>;

// The value of `key`, none when the key is missing.
inline std::optional<std::string> lookup(const Environment& environment, const std::string& key) {
  auto it = environment.find(key);
  if (it == environment.end()) return std::nullopt;
  return it->second;
}

} // namespace vorantide::client
