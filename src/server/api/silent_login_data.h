#pragma once

#include "platform/json/codec_fwd.h"

#include <optional>
#include <string>

namespace vorantide::server {

// The device bound to a WeChat user. The silent login never fills the token, so its key is
// left out of that answer.
struct SilentLoginData {
  std::string deviceId;
  std::optional<std::string> deviceToken;
  std::string apiURL;

  static SilentLoginData decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const SilentLoginData& a, const SilentLoginData& b);
};

} // namespace vorantide::server
