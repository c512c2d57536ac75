#pragma once

// Which proxy, if any, carries an outbound request. HttpClient consults this for every request
// (and again for every redirect hop), then hands libcurl an explicit proxy or an explicit "none",
// so libcurl never falls back to the proxy variables of the process environment.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorantide::platform::net {

struct ProxyServer {
  std::string host; // a name or an IP address; IPv6 without brackets
  int port = 0;

  friend bool operator==(const ProxyServer&, const ProxyServer&) = default;
};

// The proxy chosen for one request.
struct ProxyRoute {
  enum class Kind {
    http,   // an HTTP proxy; https:// URLs are tunnelled through it with CONNECT
    socks5, // a SOCKS5 proxy that also resolves the target's host name
  };
  Kind kind = Kind::http;
  ProxyServer server;

  friend bool operator==(const ProxyRoute&, const ProxyRoute&) = default;
};

struct ProxySettings {
  std::optional<ProxyServer> http;  // HTTP proxy for http:// URLs
  std::optional<ProxyServer> https; // HTTP proxy for https:// URLs
  std::optional<ProxyServer> socks; // SOCKS5 proxy for a scheme that has no proxy of its own
  // Hosts reached directly. An entry matches the host itself and every host below it
  // ("example.com" and ".example.com" both match "api.example.com"; ".example.com" also matches
  // "example.com"); a leading "*" is ignored ("*.example.com" acts as ".example.com") and "*"
  // alone matches every host. Letter case is ignored; entries with a port never match.
  std::vector<std::string> exceptions;
  // Hosts without a dot ("localhost", "intranet", "::1") are reached directly.
  bool excludeSimpleHostnames = false;

  // The proxy for a request to `host` over `scheme` ("http" or "https", any letter case), or
  // none for a direct connection.
  std::optional<ProxyRoute> route(std::string_view scheme, std::string_view host) const;

  // Whether `host` is reached directly whatever the scheme (the exception rules above).
  bool bypasses(std::string_view host) const;

  friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};

} // namespace vorantide::platform::net
