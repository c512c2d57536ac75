#pragma once

#include "platform/json/codec_fwd.h"

#include <string>

namespace vorantide::server {

// Body of POST v1/devices/register. All three are secrets of a kind: none of them may reach
// a log line or an error text.
struct DeviceRegistrationRequest {
  std::string invitationCode;
  std::string deviceName;
  std::string wechatCode;

  static DeviceRegistrationRequest decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
};

} // namespace vorantide::server
