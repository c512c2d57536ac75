/*
 * Maps the settings document and its two nested blocks to and from JSON. The outer decode and
 * encode name the nested types, whose own functions handle the inner keys. Keys not listed here
 * are not carried over, so a new setting needs its member, a decode entry and an encode line.
 */
#include "client/stored_settings.h"

#include "platform/json/codec.h"

namespace vorantide::client {

// All four members are optional strings filled by position, so a changed order would compile and
// put values under the wrong names.
StoredSettings::APIConfig StoredSettings::APIConfig::decode(const platform::json::ObjectReader& in) {
  return APIConfig{
      in.optional<std::string>("baseURL"),
      in.optional<std::string>("deviceId"),
      in.optional<std::string>("deviceToken"),
      in.optional<std::string>("deviceName"),
  };
}

void StoredSettings::APIConfig::encode(platform::json::ObjectWriter& out) const {
  out.field("baseURL", baseURL);
  out.field("deviceId", deviceId);
  out.field("deviceToken", deviceToken);
  out.field("deviceName", deviceName);
}

StoredSettings::Preferences StoredSettings::Preferences::decode(const platform::json::ObjectReader& in) {
  return Preferences{in.optional<std::string>("mode"), in.optional<std::string>("defaultProject")};
}

void StoredSettings::Preferences::encode(platform::json::ObjectWriter& out) const {
  out.field("mode", mode);
  out.field("defaultProject", defaultProject);
}

// The order follows the struct's members. An absent remotes key stays distinct from an empty list.
StoredSettings StoredSettings::decode(const platform::json::ObjectReader& in) {
  return StoredSettings{
      in.optional<std::string>("activeMode"),  in.optional<std::string>("apiURL"),
      in.optional<std::string>("tokenFile"),   in.optional<APIConfig>("api"),
      in.optional<Preferences>("preferences"), in.optional<std::vector<RemoteEndpoint>>("remotes"),
  };
}

void StoredSettings::encode(platform::json::ObjectWriter& out) const {
  out.field("activeMode", activeMode);
  out.field("apiURL", apiURL);
  out.field("tokenFile", tokenFile);
  out.field("api", api);
  out.field("preferences", preferences);
  out.field("remotes", remotes);
}

} // namespace vorantide::client
