#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace vorantide::server {

// Why a WeChat login code could not be exchanged for a session. The texts never carry the
// request's URL, which holds the mini-program's secret.
class WechatError : public std::exception {
public:
  enum class Kind { wechatAPIError, invalidURL, requestFailed, missingOpenID };

  static WechatError wechatAPIError(std::int64_t code, std::string message);
  static WechatError invalidURL() { return WechatError(Kind::invalidURL, 0, {}); }
  static WechatError requestFailed() { return WechatError(Kind::requestFailed, 0, {}); }
  static WechatError missingOpenID() { return WechatError(Kind::missingOpenID, 0, {}); }

  Kind kind() const { return kind_; }
  // wechatAPIError only: WeChat's errcode and errmsg ("Unknown error" when it sent none).
  std::int64_t code() const { return code_; }
  const std::string& message() const { return message_; }

  // "WeChat API error <code>: <message>", "Invalid WeChat API URL", "WeChat API request failed",
  // "Missing openid in WeChat response".
  const char* what() const noexcept override { return description_.c_str(); }
  const std::string& description() const { return description_; }

  friend bool operator==(const WechatError& a, const WechatError& b) {
    return a.kind_ == b.kind_ && a.code_ == b.code_ && a.message_ == b.message_;
  }

private:
  WechatError(Kind kind, std::int64_t code, std::string message);

  Kind kind_;
  std::int64_t code_;
  std::string message_;
  std::string description_;
};

} // namespace vorantide::server
