/*
 * Reads and writes the silent login body, whose one required field is the WeChat code, passed on
 * as plain text without a check.
 */
#include "server/api/silent_login_request.h"

#include "platform/json/codec.h"

namespace vorantide::server {

SilentLoginRequest SilentLoginRequest::decode(const platform::json::ObjectReader& in) {
  return SilentLoginRequest{
      in.required<std::string>("wechatCode"),
  };
}

void SilentLoginRequest::encode(platform::json::ObjectWriter& out) const {
  out.field("wechatCode", wechatCode);
}

} // namespace vorantide::server
