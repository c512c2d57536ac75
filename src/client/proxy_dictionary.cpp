// The client's proxies, chosen from the proxy variables its host passes in.

#include "client/url_parts.h"
#include "client/vorantide_api_client.h"
#include "platform/text/unicode.h"

#include <algorithm>
#include <cctype>

namespace vorantide::client {
namespace {

using platform::net::ProxyServer;
using platform::net::ProxySettings;

// Where the snapshot of a large tracker still fits, yet a runaway answer cannot eat the memory.
constexpr std::size_t kMaxResponseBytes = 256u * 1024u * 1024u;

// The lower-case variable when it is set at all (even empty), else the upper-case one.
std::optional<std::string> chosen(const Environment& environment, const std::string& lower, const std::string& upper) {
  if (auto value = lookup(environment, lower)) return value;
  return lookup(environment, upper);
}

// Host and port of one proxy value; the scheme, credentials and path are not used.
std::optional<ProxyServer> proxyEndpoint(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  std::string text = value->find("://") == std::string::npos ? "http://" + *value : *value;
  auto parts = parseURL(text);
  if (!parts || !parts->host || !parts->port) return std::nullopt;
  return ProxyServer{*parts->host, *parts->port};
}

bool startsWithSocks(const std::string& value) {
  if (value.size() < 5) return false;
  std::string head = value.substr(0, 5);
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return head == "socks";
}

std::vector<std::string> exceptionList(const std::string& value) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    std::string entry = platform::text::trimWhitespace(std::string_view(value).substr(start, comma - start));
    if (!entry.empty()) entries.push_back(std::move(entry));
    start = comma + 1;
  }
  return entries;
}

} // namespace

std::optional<ProxySettings> VorantideAPIClient::proxyDictionary(const Environment& environment) {
  ProxySettings settings;
  settings.http = proxyEndpoint(chosen(environment, "http_proxy", "HTTP_PROXY"));
  settings.https = proxyEndpoint(chosen(environment, "https_proxy", "HTTPS_PROXY"));

  auto catchAll = chosen(environment, "all_proxy", "ALL_PROXY");
  if (auto server = proxyEndpoint(catchAll)) {
    if (startsWithSocks(*catchAll)) {
      settings.socks = server;
    } else {
      // The specific variables win over the catch-all one.
      if (!settings.http) settings.http = server;
      if (!settings.https) settings.https = server;
    }
  }
  if (!settings.http && !settings.https && !settings.socks) return std::nullopt;

  if (auto noProxy = chosen(environment, "no_proxy", "NO_PROXY")) settings.exceptions = exceptionList(*noProxy);
  settings.excludeSimpleHostnames = true;
  return settings;
}

std::shared_ptr<VorantideAPIClient::Session> VorantideAPIClient::defaultURLSession(const Environment& environment) {
  platform::net::HttpClientOptions options;
  options.maxResponseBytes = kMaxResponseBytes;
  options.proxy = proxyDictionary(environment);
  return std::make_shared<Session>(std::move(options));
}

} // namespace vorantide::client
