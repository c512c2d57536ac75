/*
 * Declares the silent login body, a single code that is read and written under the same key.
 */
#pragma once

#include "platform/json/codec_fwd.h"

#include <string>

namespace vorantide::server {

// Body of POST v1/auth/silent-login.
struct SilentLoginRequest {
  std::string wechatCode;

  static SilentLoginRequest decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
};

} // namespace vorantide::server
