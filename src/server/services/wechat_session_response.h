#pragma once

#include "platform/json/codec_fwd.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vorantide::server {

// WeChat's answer to a code-to-session call. Decoded from its snake-case keys (session_key);
// absent and null keys leave a field empty and other keys are ignored. Encoded under the field
// names.
struct WechatSessionResponse {
  std::optional<std::string> openid;
  std::optional<std::string> sessionKey;
  std::optional<std::string> unionid;
  std::optional<std::int64_t> errcode;
  std::optional<std::string> errmsg;

  static WechatSessionResponse decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const WechatSessionResponse&, const WechatSessionResponse&) = default;
};

} // namespace vorantide::server
