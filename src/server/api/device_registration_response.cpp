/*
 * Builds, converts and compares the registration envelope; the two factories pair each status word
 * with its matching member.
 */
#include "server/api/device_registration_response.h"

#include "platform/json/codec.h"
#include "server/api/wire_equality.h"

namespace vorantide::server {

DeviceRegistrationResponse DeviceRegistrationResponse::success(DeviceRegistrationData data) {
  // Aggregate order is status, data, error, so the trailing nullopt is the absent error.
  return DeviceRegistrationResponse{"success", std::move(data), std::nullopt};
}

DeviceRegistrationResponse DeviceRegistrationResponse::failure(std::string code, std::string message) {
  return DeviceRegistrationResponse{"error", std::nullopt, APIErrorResponse{std::move(code), std::move(message)}};
}

DeviceRegistrationResponse DeviceRegistrationResponse::decode(const platform::json::ObjectReader& in) {
  // The status word does not decide which members are read: an "error" status with a data object
  // keeps both.
  return DeviceRegistrationResponse{
      in.required<std::string>("status"),
      in.optional<DeviceRegistrationData>("data"),
      in.optional<APIErrorResponse>("error"),
  };
}

void DeviceRegistrationResponse::encode(platform::json::ObjectWriter& out) const {
  out.field("status", status);
  out.field("data", data);
  out.field("error", error);
}

bool operator==(const DeviceRegistrationResponse& a, const DeviceRegistrationResponse& b) {
  // Two absent members count as equal, while one absent and one present do not.
  return sameText(a.status, b.status) && a.data == b.data && a.error == b.error;
}

} // namespace vorantide::server
