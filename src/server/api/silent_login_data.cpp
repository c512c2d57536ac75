/*
 * Converts the silent login's device data to and from JSON; SilentLoginResponse nests this object
 * under its "data" key.
 */
#include "server/api/silent_login_data.h"

#include "platform/json/codec.h"
#include "server/api/wire_equality.h"

namespace vorantide::server {

// The key here is "deviceId" with a lower-case d, unlike the "deviceID" of the event records. Only
// the token may be missing.
SilentLoginData SilentLoginData::decode(const platform::json::ObjectReader& in) {
  return SilentLoginData{
      in.required<std::string>("deviceId"),
      in.optional<std::string>("deviceToken"),
      in.required<std::string>("apiURL"),
  };
}

void SilentLoginData::encode(platform::json::ObjectWriter& out) const {
  out.field("deviceId", deviceId);
  out.field("deviceToken", deviceToken);
  out.field("apiURL", apiURL);
}

bool operator==(const SilentLoginData& a, const SilentLoginData& b) {
  return sameText(a.deviceId, b.deviceId) && sameText(a.deviceToken, b.deviceToken) &&
         sameText(a.apiURL, b.apiURL);
}

} // namespace vorantide::server
