#pragma once

// The code-to-session exchange with WeChat: a mini-program's one-time login code for the
// WeChat user's openid.
//
// The base URL is a constructor argument, the server's setting VORANTIDE_WECHAT_API_BASE (WeChat's
// own address unless set), so that a stand-in on loopback can take WeChat's place. A base
// must be https, except http on a loopback address (127.0.0.0/8, [::1], localhost); any other
// base makes every call fail with WechatError::invalidURL.
//
// Outbound limits: connect time-out, whole-call time-out, response-size cap (WechatServiceLimits).
// The secret travels only in the query of the request to WeChat, as that API requires; no log
// line or error text of this service holds the URL.

#include "server/config/server_config.h"
#include "server/services/wechat_session_response.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vorantide::platform::net {
class HttpClient;
}

namespace vorantide::server {

struct WechatServiceLimits {
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds timeout{60'000}; // the whole call
  std::size_t maxResponseBytes = 1024 * 1024;
};

class WechatService {
public:
  WechatService(std::string appID, std::string secret, std::string apiBase = std::string(kWechatAPIBase),
                WechatServiceLimits limits = {});

  const std::string& appID() const { return appID_; }
  const std::string& apiBase() const { return apiBase_; }

  // GET <base>/sns/jscode2session?appid=..&secret=..&js_code=..&grant_type=authorization_code.
  // The answer always has an openid (possibly empty) and no non-zero errcode. Throws WechatError
  // (invalidURL, requestFailed for any status but 200, wechatAPIError, missingOpenID),
  // platform::net::HttpClientError when no HTTP answer came, json::DecodingError for a body
  // that does not decode, or the cancellation error of the HTTP client when cancelled.
  boost::asio::awaitable<WechatSessionResponse> code2Session(std::string code) const;

private:
  std::string appID_;
  std::string secret_;
  std::string apiBase_; // without a trailing "/"
  std::chrono::milliseconds timeout_;
  // Shared by copies; null when the base is refused.
  std::shared_ptr<const platform::net::HttpClient> http_;
};

} // namespace vorantide::server
