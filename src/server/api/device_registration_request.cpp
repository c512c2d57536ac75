/*
 * Reads and writes the registration body, whose three strings are all required.
 */
#include "server/api/device_registration_request.h"

#include "platform/json/codec.h"

namespace vorantide::server {

DeviceRegistrationRequest DeviceRegistrationRequest::decode(const platform::json::ObjectReader& in) {
  // Initialised by position, so the reads keep the struct's order; a mix-up would still compile.
  return DeviceRegistrationRequest{
      in.required<std::string>("invitationCode"),
      in.required<std::string>("deviceName"),
      in.required<std::string>("wechatCode"),
  };
}

void DeviceRegistrationRequest::encode(platform::json::ObjectWriter& out) const {
  out.field("invitationCode", invitationCode);
  out.field("deviceName", deviceName);
  out.field("wechatCode", wechatCode);
}

} // namespace vorantide::server
