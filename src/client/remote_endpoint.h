#pragma once

#include "client/remote_config.h"
#include "platform/json/codec_fwd.h"
#include "platform/time/timestamp.h"

#include <optional>
#include <string>

namespace vorantide::client {

// One server a client knows, with the device credentials it holds there. `id` is its identity;
// the endpoint manager keeps the rules about names and the active flag, the record enforces none.
struct RemoteEndpoint {
  std::string id;
  std::string name;
  std::string apiURL; // parsed only when used
  std::optional<std::string> deviceToken;
  std::optional<std::string> deviceId;
  bool isActive = false;
  platform::time::Timestamp createdAt;
  std::optional<platform::time::Timestamp> lastUsedAt;

  // Both device token and device id are present (an empty text counts as present).
  bool isRegistered() const { return deviceToken.has_value() && deviceId.has_value(); }

  // The API client's configuration for this endpoint: RemoteEndpointError::notRegistered without
  // a non-empty token, invalidURL when apiURL does not parse. Scheme and host are not checked.
  RemoteConfig toRemoteConfig() const;

  static RemoteEndpoint decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const RemoteEndpoint&, const RemoteEndpoint&) = default;
};

} // namespace vorantide::client
