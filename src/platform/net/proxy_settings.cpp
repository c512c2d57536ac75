/*
 * Decides between a direct connection and a proxy for one request. route() asks bypasses() first,
 * so an exception wins over every configured proxy; only then does it look at the scheme's own
 * proxy and last at SOCKS.
 */
#include "platform/net/proxy_settings.h"

#include <algorithm>
#include <cctype>

namespace vorantide::platform::net {
namespace {

std::string asciiLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view stripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Expects host already lower-cased and without brackets, as bypasses() passes it.
bool matchesException(const std::string& host, std::string_view entry) {
  if (!entry.empty() && entry.front() == '*') {
    if (entry.size() == 1) return true;
    entry.remove_prefix(1);
  }
  std::string pattern = asciiLower(stripBrackets(entry));
  // An empty domain would make the suffix a bare ".", which matches any host ending in a dot.
  if (pattern.empty() || pattern == ".") return false;
  std::string domain = pattern.front() == '.' ? pattern.substr(1) : pattern;
  if (host == domain) return true;
  // The dot keeps matches on label borders: for "example.com", "api.example.com" matches from
  // index 3, while "badexample.com" does not.
  std::string suffix = "." + domain;
  return host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

bool ProxySettings::bypasses(std::string_view rawHost) const {
  std::string host = asciiLower(stripBrackets(rawHost));
  if (excludeSimpleHostnames && host.find('.') == std::string::npos) return true;
  return std::any_of(exceptions.begin(), exceptions.end(),
                     [&](const std::string& entry) { return matchesException(host, entry); });
}

std::optional<ProxyRoute> ProxySettings::route(std::string_view scheme, std::string_view host) const {
  if (bypasses(host)) return std::nullopt;
  std::string s = asciiLower(scheme);
  const std::optional<ProxyServer>* own = s == "https" ? &https : s == "http" ? &http : nullptr;
  // With only http and socks set, an https request takes socks, not http.
  if (own && *own) return ProxyRoute{ProxyRoute::Kind::http, **own};
  if (socks) return ProxyRoute{ProxyRoute::Kind::socks5, *socks};
  return std::nullopt;
}

} // namespace vorantide::platform::net
