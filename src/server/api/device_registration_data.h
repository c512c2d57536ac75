#pragma once

#include "platform/json/codec_fwd.h"

#include <string>

namespace vorantide::server {

// What a successful registration hands out. The key is "deviceId" (lower-case d); the token
// is shown this once, the server keeps only its digest.
struct DeviceRegistrationData {
  std::string deviceToken;
  std::string deviceId;
  std::string apiURL;

  static DeviceRegistrationData decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const DeviceRegistrationData& a, const DeviceRegistrationData& b);
};

} // namespace vorantide::server
