#pragma once

#include "platform/json/codec_fwd.h"
#include "server/api/api_error_response.h"
#include "server/api/device_registration_data.h"

#include <optional>
#include <string>

namespace vorantide::server {

// The envelope of every registration outcome (status 200): "success" with data, or "error" with
// a code and a message. Decoding takes what is there without checking it against the status.
struct DeviceRegistrationResponse {
  std::string status;
  std::optional<DeviceRegistrationData> data;
  std::optional<APIErrorResponse> error;

  static DeviceRegistrationResponse success(DeviceRegistrationData data);
  static DeviceRegistrationResponse failure(std::string code, std::string message);

  static DeviceRegistrationResponse decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const DeviceRegistrationResponse& a, const DeviceRegistrationResponse& b);
};

} // namespace vorantide::server
