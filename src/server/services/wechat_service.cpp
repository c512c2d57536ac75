/*
 * Trades a login code for a WeChat session with a single GET. The constructor checks the base URL
 * once and makes an HTTP client only for an accepted one, so code2Session reads a null client as a
 * refused base. An answer then passes the status, JSON, errcode and openid checks in that order,
 * and the first to fail decides the error.
 */
#include "server/services/wechat_service.h"

#include "platform/json/codec.h"
#include "platform/net/http_client.h"
#include "platform/text/parsing.h"
#include "server/services/wechat_error.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>
#include <optional>

namespace vorantide::server {
namespace {

constexpr std::string_view kSessionPath = "/sns/jscode2session";

bool isLoopbackHost(const boost::urls::url_view& url) {
  switch (url.host_type()) {
  case boost::urls::host_type::ipv4: return url.host_ipv4_address().to_bytes()[0] == 127;
  case boost::urls::host_type::ipv6: return url.host_ipv6_address().is_loopback();
  case boost::urls::host_type::name: {
    std::string host(url.host());
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    return host == "localhost";
  }
  default: return false;
  }
}

// Options for a base that may be used, or none.
std::optional<platform::net::HttpClientOptions> clientOptionsFor(const std::string& base,
                                                                 const WechatServiceLimits& limits) {
  auto parsed = boost::urls::parse_absolute_uri(base);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& url = *parsed;
  if (!url.has_authority() || url.encoded_host().empty() || url.has_userinfo() || url.has_query()) {
    return std::nullopt;
  }
  std::string scheme(url.scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  bool https = scheme == "https";
  if (!https && !(scheme == "http" && isLoopbackHost(url))) return std::nullopt;

  platform::net::HttpClientOptions options;
  options.connectTimeout = limits.connectTimeout;
  options.maxResponseBytes = limits.maxResponseBytes;
  // With an https base no redirect may lead to plain http either.
  options.httpsOnly = https;
  return options;
}

std::string withoutTrailingSlashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

} // namespace

WechatService::WechatService(std::string appID, std::string secret, std::string apiBase, WechatServiceLimits limits)
    : appID_(std::move(appID)), secret_(std::move(secret)), apiBase_(withoutTrailingSlashes(std::move(apiBase))),
      timeout_(limits.timeout) {
  // Checks the trimmed member, the same string that code2Session builds its URL from.
  if (auto options = clientOptionsFor(apiBase_, limits)) {
    http_ = std::make_shared<const platform::net::HttpClient>(std::move(*options));
  }
}

boost::asio::awaitable<WechatSessionResponse> WechatService::code2Session(std::string code) const {
  // Held here so that the client outlives the transfer even if this service is destroyed.
  std::shared_ptr<const platform::net::HttpClient> http = http_;
  if (!http) throw WechatError::invalidURL();

  platform::net::HttpRequest request;
  request.method = "GET";
  // Each value percent-encoded, so a code holding "&" or "=" stays one js_code value.
  using platform::text::percentEncode;
  request.url = apiBase_ + std::string(kSessionPath) + "?appid=" + percentEncode(appID_) +
                "&secret=" + percentEncode(secret_) + "&js_code=" + percentEncode(code) +
                "&grant_type=authorization_code";
  request.timeout = timeout_;

  platform::net::HttpResponse response = co_await http->send(std::move(request));
  // Comes before decoding, so an error page that is not JSON is reported as requestFailed rather
  // than as a decoding error.
  if (response.status != 200) throw WechatError::requestFailed();

  WechatSessionResponse session = platform::json::decode<WechatSessionResponse>(response.body);
  // An absent errcode and 0 both mean success. Tested before openid, since an error answer without
  // one would otherwise surface as missingOpenID and lose WeChat's code.
  if (session.errcode && *session.errcode != 0) {
    throw WechatError::wechatAPIError(*session.errcode, session.errmsg.value_or("Unknown error"));
  }
  if (!session.openid) throw WechatError::missingOpenID();
  co_return session;
}

} // namespace vorantide::server
