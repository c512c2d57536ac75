#include "client/vorantide_api_client.h"

#include "support/run_awaitable.h"
#include "support/stub_http_server.h"

#include <gtest/gtest.h>

using vorantide::client::Environment;
using vorantide::client::RemoteConfig;
using vorantide::client::VorantideAPIClient;
using vorantide::platform::net::ProxyServer;
using vorantide::platform::net::ProxySettings;
using vorantide::testing::RecordedRequest;
using vorantide::testing::runAwaitable;
using vorantide::testing::StubHttpServer;
using vorantide::testing::StubResponse;

namespace {

ProxySettings proxies(std::optional<ProxyServer> http, std::optional<ProxyServer> https,
                      std::optional<ProxyServer> socks = std::nullopt, std::vector<std::string> exceptions = {}) {
  return ProxySettings{std::move(http), std::move(https), std::move(socks), std::move(exceptions), true};
}

} // namespace

TEST(ProxyDictionary, ReadsTheProxyVariablesOfTheGivenEnvironment) {
  const ProxyServer corp{"proxy.corp", 3128};
  struct Case {
    const char* what;
    Environment environment;
    std::optional<ProxySettings> expected;
  };
  const Case cases[] = {
      {"nothing set", {}, std::nullopt},
      {"only a no-proxy list", {{"no_proxy", "a.example"}, {"NO_PROXY", "b.example"}}, std::nullopt},
      {"host and port without scheme", {{"http_proxy", "proxy.corp:3128"}}, proxies(corp, std::nullopt)},
      {"no port: unusable", {{"http_proxy", "http://proxy.corp"}}, std::nullopt},
      {"port out of range", {{"http_proxy", "http://proxy.corp:99999"}}, std::nullopt},
      {"empty lower-case hides upper-case", {{"http_proxy", ""}, {"HTTP_PROXY", "http://up:1"}}, std::nullopt},
      {"catch-all still fills the hidden one",
       {{"http_proxy", ""}, {"HTTP_PROXY", "http://up:1"}, {"all_proxy", "http://all:2"}},
       proxies(ProxyServer{"all", 2}, ProxyServer{"all", 2})},
      {"upper-case alone", {{"HTTPS_PROXY", "http://secure:8443"}}, proxies(std::nullopt, ProxyServer{"secure", 8443})},
      {"SOCKS catch-all in capitals",
       {{"ALL_PROXY", "SOCKS5://sock:1080"}},
       proxies(std::nullopt, std::nullopt, ProxyServer{"sock", 1080})},
      {"specific wins over catch-all",
       {{"all_proxy", "http://all:1"}, {"https_proxy", "http://sec:2"}},
       proxies(ProxyServer{"all", 1}, ProxyServer{"sec", 2})},
      {"catch-all host named socks",
       {{"all_proxy", "socks.corp:1080"}},
       proxies(std::nullopt, std::nullopt, ProxyServer{"socks.corp", 1080})},
      {"credentials dropped", {{"http_proxy", "http://user:secret@proxy.corp:3128/path"}}, proxies(corp, std::nullopt)},
      {"IPv6 proxy", {{"http_proxy", "http://[::1]:3128"}}, proxies(ProxyServer{"::1", 3128}, std::nullopt)},
      {"no-proxy list trimmed, lower-case first",
       {{"http_proxy", "proxy.corp:3128"},
        {"no_proxy", " a.example , ,\n*.b.example,,.c.example, "},
        {"NO_PROXY", "ignored.example"}},
       proxies(corp, std::nullopt, std::nullopt, {"a.example", "*.b.example", ".c.example"})},
      {"upper-case no-proxy when lower is unset",
       {{"http_proxy", "proxy.corp:3128"}, {"NO_PROXY", "Up.Example:80"}},
       proxies(corp, std::nullopt, std::nullopt, {"Up.Example:80"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VorantideAPIClient::proxyDictionary(c.environment), c.expected) << c.what;
  }
}

TEST(ProxyDictionary, DefaultSessionSendsDottedHostsThroughTheProxy) {
  StubHttpServer origin([](const RecordedRequest&) { return StubResponse{200, {}, "direct", {}}; });
  StubHttpServer proxy([](const RecordedRequest&) { return StubResponse{200, {}, "proxied", {}}; });
  auto session = VorantideAPIClient::defaultURLSession(
      {{"http_proxy", "127.0.0.1:" + std::to_string(proxy.port())}, {"no_proxy", "127.0.0.1"}});

  auto call = [&](const std::string& base) {
    VorantideAPIClient client(RemoteConfig{base, "tok"}, session);
    return runAwaitable(client.showTask("VT-0001"));
  };
  EXPECT_EQ(call("http://tracker.vorantide.test/api"), "proxied");
  EXPECT_EQ(call("http://localhost:" + std::to_string(origin.port())), "direct");
  EXPECT_EQ(call(origin.baseURL()), "direct");

  auto viaProxy = proxy.requests();
  ASSERT_EQ(viaProxy.size(), 1u);
  EXPECT_EQ(viaProxy[0].target, "http://tracker.vorantide.test/api/v1/tasks/VT-0001");
  EXPECT_EQ(viaProxy[0].header("Authorization"), "Bearer tok");
  ASSERT_EQ(origin.requests().size(), 2u);
  EXPECT_EQ(origin.requests()[0].target, "/v1/tasks/VT-0001");
}
