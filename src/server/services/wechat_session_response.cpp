/*
 * Reading and writing use different names for the session key: session_key comes in, sessionKey
 * goes out.
 */
#include "server/services/wechat_session_response.h"

#include "platform/json/codec.h"

namespace vorantide::server {

WechatSessionResponse WechatSessionResponse::decode(const platform::json::ObjectReader& in) {
  // The initializers are positional and must follow the struct's field order; four of the five are
  // strings, so swapping two of those would still compile.
  return WechatSessionResponse{
      in.optional<std::string>("openid"),  in.optional<std::string>("session_key"),
      in.optional<std::string>("unionid"), in.optional<std::int64_t>("errcode"),
      in.optional<std::string>("errmsg"),
  };
}

void WechatSessionResponse::encode(platform::json::ObjectWriter& out) const {
  out.field("openid", openid);
  out.field("sessionKey", sessionKey);
  out.field("unionid", unionid);
  out.field("errcode", errcode);
  out.field("errmsg", errmsg);
}

} // namespace vorantide::server
