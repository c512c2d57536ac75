#pragma once

// Outbound HTTP(S) requests over libcurl, for every part of the program that calls another
// server (the client library's API client, the server's WeChat client).
//
// - Only absolute http:// and https:// URLs with a host are accepted (https:// alone with
//   `httpsOnly`); anything else fails with HttpClientError::unsupportedURL before a connection
//   is made. Redirects are followed by this layer, one hop at a time, and each target passes the
//   same check, so a server cannot bounce a request to file:, dict:, smtp: or any other scheme.
//   On a redirect to another origin the "Authorization" and "Cookie" headers are dropped; 303,
//   and 301/302 after a POST, continue as a GET without a body, as browsers do.
// - A header whose name is empty or holds ":", white space, CR, LF or NUL, or whose value holds
//   CR, LF or NUL, fails with HttpClientError::invalidHeader before anything is sent: libcurl
//   would pass it on as written and let it add headers of its own.
// - Time-outs: `connectTimeout` for each connection, `HttpRequest::timeout` for the whole
//   exchange, redirects included.
// - The response body is capped at `maxResponseBytes`.
// - Proxies come only from `HttpClientOptions::proxy`. libcurl is always told the proxy (or that
//   there is none) explicitly, so it never reads http_proxy, no_proxy and friends from the
//   process environment.
//
// `perform` blocks the calling thread; `send` runs it on the blocking pool
// (platform/async/offload.h) and resumes the caller on its own executor. A cancelled caller does
// not stop a transfer already running: the time-outs bound it.

#include "platform/net/proxy_settings.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorantide::platform::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET"; // sent as given
  std::string url;
  HeaderList headers; // sent as given; libcurl adds Host and Content-Length, nothing else
  std::optional<std::string> body;
  std::chrono::milliseconds timeout = std::chrono::seconds(60); // the whole exchange
};

struct HttpResponse {
  int status = 0;
  HeaderList headers; // of the final response, names as the server wrote them
  std::string body;

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpClientOptions {
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(10);
  std::size_t maxResponseBytes = 64u * 1024u * 1024u;
  int maxRedirects = 10;  // 0: a redirect response is answered as it is
  bool httpsOnly = false; // refuse http:// as well
  std::optional<ProxySettings> proxy; // none: always connect directly
};

class HttpClient {
public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientOptions& options() const { return options_; }

  // Throws HttpClientError when no HTTP answer came back.
  HttpResponse perform(const HttpRequest& request) const;

  // perform() on the blocking pool. The client must outlive the returned awaitable.
  boost::asio::awaitable<HttpResponse> send(HttpRequest request) const;

private:
  struct HandlePool;

  HttpClientOptions options_;
  std::unique_ptr<HandlePool> handles_; // idle easy handles, kept for their open connections
};

} // namespace vorantide::platform::net
