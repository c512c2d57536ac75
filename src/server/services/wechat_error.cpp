/*
 * The error's text is built once, at construction, so what() can return a pointer into the stored
 * string without allocating.
 */
#include "server/services/wechat_error.h"

namespace vorantide::server {

WechatError WechatError::wechatAPIError(std::int64_t code, std::string message) {
  return WechatError(Kind::wechatAPIError, code, std::move(message));
}

WechatError::WechatError(Kind kind, std::int64_t code, std::string message)
    : kind_(kind), code_(code), message_(std::move(message)) {
  // Reads the members, not the parameters: message has already been moved from here.
  switch (kind_) {
  case Kind::wechatAPIError: description_ = "WeChat API error " + std::to_string(code_) + ": " + message_; break;
  case Kind::invalidURL: description_ = "Invalid WeChat API URL"; break;
  case Kind::requestFailed: description_ = "WeChat API request failed"; break;
  case Kind::missingOpenID: description_ = "Missing openid in WeChat response"; break;
  }
}

} // namespace vorantide::server
