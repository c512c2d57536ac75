#include "platform/net/proxy_settings.h"

#include <gtest/gtest.h>

using vorantide::platform::net::ProxyRoute;
using vorantide::platform::net::ProxyServer;
using vorantide::platform::net::ProxySettings;

namespace {

const ProxyServer kHttp{"http.proxy", 3128};
const ProxyServer kHttps{"https.proxy", 3129};
const ProxyServer kSocks{"socks.proxy", 1080};

ProxyRoute viaHttp(ProxyServer s) { return ProxyRoute{ProxyRoute::Kind::http, std::move(s)}; }

} // namespace

TEST(ProxySettings, ChoosesTheProxyBySchemeAndHost) {
  ProxySettings all{kHttp, kHttps, kSocks, {".corp.example", "direct.example", "*.wild.example", "[::2]"}, true};
  ProxySettings socksOnly{std::nullopt, std::nullopt, kSocks, {}, false};
  ProxySettings httpOnly{kHttp, std::nullopt, std::nullopt, {}, false};
  ProxySettings everything{kHttp, kHttps, std::nullopt, {"*"}, false};

  struct Case {
    const ProxySettings& settings;
    const char* scheme;
    const char* host;
    std::optional<ProxyRoute> expected;
  };
  const Case cases[] = {
      {all, "http", "api.example.com", viaHttp(kHttp)},
      {all, "HTTPS", "api.example.com", viaHttp(kHttps)},
      {all, "http", "localhost", std::nullopt},         // no dot
      {all, "http", "::1", std::nullopt},               // no dot either
      {all, "http", "corp.example", std::nullopt},      // leading dot covers the domain itself
      {all, "http", "a.b.CORP.example", std::nullopt},  // and everything below it, any case
      {all, "http", "notcorp.example", viaHttp(kHttp)}, // but no mere suffix of a label
      {all, "http", "direct.example", std::nullopt},
      {all, "http", "x.direct.example", std::nullopt},
      {all, "http", "x.wild.example", std::nullopt},
      {all, "https", "1.2.3.4", viaHttp(kHttps)}, // dotted address, not listed
      {socksOnly, "https", "api.example.com", ProxyRoute{ProxyRoute::Kind::socks5, kSocks}},
      {socksOnly, "http", "localhost", ProxyRoute{ProxyRoute::Kind::socks5, kSocks}}, // rule off
      {httpOnly, "https", "api.example.com", std::nullopt},                           // no proxy for that scheme
      {everything, "http", "api.example.com", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.settings.route(c.scheme, c.host), c.expected) << c.scheme << "://" << c.host;
  }
  // With the simple-host rule off, a bracketed IPv6 entry matches the bare address.
  ProxySettings listedV6{kHttp, std::nullopt, std::nullopt, {"[::2]"}, false};
  EXPECT_EQ(listedV6.route("http", "::2"), std::nullopt);
  EXPECT_EQ(listedV6.route("http", "::3"), viaHttp(kHttp));
}
