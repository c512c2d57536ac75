/*
 * Moves the result of a registration between its struct and a three-key JSON object, and compares
 * two results field by field.
 */
#include "server/api/device_registration_data.h"

#include "platform/json/codec.h"
#include "server/api/wire_equality.h"

namespace vorantide::server {

DeviceRegistrationData DeviceRegistrationData::decode(const platform::json::ObjectReader& in) {
  // All three are strings set by position. Reading deviceId first would compile and put the id
  // where the token belongs.
  return DeviceRegistrationData{
      in.required<std::string>("deviceToken"),
      in.required<std::string>("deviceId"),
      in.required<std::string>("apiURL"),
  };
}

void DeviceRegistrationData::encode(platform::json::ObjectWriter& out) const {
  out.field("deviceToken", deviceToken);
  out.field("deviceId", deviceId);
  out.field("apiURL", apiURL);
}

bool operator==(const DeviceRegistrationData& a, const DeviceRegistrationData& b) {
  return sameText(a.deviceToken, b.deviceToken) && sameText(a.deviceId, b.deviceId) &&
         sameText(a.apiURL, b.apiURL);
}

} // namespace vorantide::server
