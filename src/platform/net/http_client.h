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
// `send` drives the transfer on the awaiting coroutine's own executor through libcurl's multi
// interface (platform/net/multi_transfer.h): no thread waits for the peer. Cancelling the awaiting
// coroutine (per-operation cancellation: a cancellation slot, an `||` with a timer) ends the call
// at once with boost::system::system_error(asio::error::operation_aborted) and closes the
// connection; destroying the io_context with a call suspended in it closes the connection as
// well, and the call never completes. `perform` runs `send` on a private io_context and blocks
// the calling thread.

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
  int maxRedirects = 10;              // 0: a redirect response is answered as it is
  bool httpsOnly = false;             // refuse http:// as well
  std::optional<ProxySettings> proxy; // none: always connect directly
};

class HttpClient {
public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientOptions& options() const { return options_; }

  // Throws HttpClientError when no HTTP answer came back, and the cancellation error (above)
  // when cancelled. The client must outlive the returned awaitable.
  boost::asio::awaitable<HttpResponse> send(HttpRequest request) const;

  // send() to its end on the calling thread.
  HttpResponse perform(const HttpRequest& request) const;

private:
  struct HandlePool;

  HttpClientOptions options_;
  std::unique_ptr<HandlePool> handles_; // idle transfer handles, kept for their open connections
};

} // namespace vorantide::platform::net
