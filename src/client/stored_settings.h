#pragma once

#include "client/remote_endpoint.h"
#include "platform/json/codec_fwd.h"

#include <optional>
#include <string>
#include <vector>

namespace vorantide::client {

// The settings document kept in ~/.vorantide/settings.json (ClientSettings::StoredSettings).
// Every field may be absent; keys it does not know are dropped by a typed save.
struct StoredSettings {
  // A server configuration block. The library never sets it; saves carry it through.
  struct APIConfig {
    std::optional<std::string> baseURL;
    std::optional<std::string> deviceId;
    std::optional<std::string> deviceToken;
    std::optional<std::string> deviceName;

    static APIConfig decode(const platform::json::ObjectReader& in);
    void encode(platform::json::ObjectWriter& out) const;
    friend bool operator==(const APIConfig&, const APIConfig&) = default;
  };

  struct Preferences {
    std::optional<std::string> mode; // only "remote" means something
    std::optional<std::string> defaultProject;

    static Preferences decode(const platform::json::ObjectReader& in);
    void encode(platform::json::ObjectWriter& out) const;
    friend bool operator==(const Preferences&, const Preferences&) = default;
  };

  std::optional<std::string> activeMode; // "remote" selects a server; any other non-empty text, none
  std::optional<std::string> apiURL;     // older single-server key
  std::optional<std::string> tokenFile;  // older single-server key: absolute path of the token file
  std::optional<APIConfig> api;
  std::optional<Preferences> preferences;
  std::optional<std::vector<RemoteEndpoint>> remotes;

  static StoredSettings decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const StoredSettings&, const StoredSettings&) = default;
};

} // namespace vorantide::client
