/*
 * Checks how a RemoteEndpoint becomes the URL and token a client connects with, what its errors
 * say, and how it travels through JSON. One test drives a table of endpoints through isRegistered
 * and toRemoteConfig, the next compares error texts and equality, and the last encodes and decodes
 * whole records. The tests share no state.
 */
#include "client/remote_endpoint.h"
#include "client/remote_endpoint_error.h"

#include "platform/json/codec.h"

#include <gtest/gtest.h>

using namespace vorantide::client;
using vorantide::platform::json::decode;
using vorantide::platform::json::DecodingError;
using vorantide::platform::json::encode;
using vorantide::platform::json::parseJSON;
using vorantide::platform::time::fromUnixSeconds;

// The two calls look at different fields. In these rows isRegistered follows deviceId, while
// toRemoteConfig wants a non-empty token and a URL that parses. So an empty token with D1 counts
// as registered yet still throws the not-registered error, and " tok " without a device id gives a
// config with its spaces kept.
TEST(RemoteEndpoint, RegistrationAndConfiguration) {
  struct Case {
    std::optional<std::string> token;
    std::optional<std::string> deviceId;
    std::string apiURL;
    bool registered;
    std::string config; // "<url> [<token>]" or the error message
  };
  const Case cases[] = {
      {"tok", "D1", "https://t.example/api", true, "https://t.example/api [tok]"},
      {"tok", std::nullopt, "https://t.example", false, "https://t.example [tok]"},
      {"", "D1", "https://t.example", true, "远端 'Home server' 尚未注册，请先注册设备"},
      {std::nullopt, std::nullopt, "https://t.example", false, "远端 'Home server' 尚未注册，请先注册设备"},
      {" tok ", std::nullopt, "tracker.example", false, "tracker.example [ tok ]"}, // no scheme check here
      {"tok", "D1", "http://a b", true, "无效的 API URL: http://a b"},
      {"tok", "D1", "", true, "无效的 API URL: "},
  };
  for (const auto& c : cases) {
    RemoteEndpoint e{"E-ID", "Home server", c.apiURL, c.token, c.deviceId, true, fromUnixSeconds(0), std::nullopt};
    EXPECT_EQ(e.isRegistered(), c.registered) << c.apiURL;
    // Holds either the config text or the error text, so one comparison also catches a throw where
    // a config was expected, and the reverse.
    std::string result;
    try {
      RemoteConfig config = e.toRemoteConfig();
      result = config.apiURL + " [" + config.deviceToken + "]";
    } catch (const RemoteEndpointError& error) {
      result = error.what();
    }
    EXPECT_EQ(result, c.config) << c.apiURL;
  }
}

TEST(RemoteEndpoint, ErrorMessages) {
  EXPECT_EQ(RemoteEndpointError::notRegistered("E-ID", "home").errorDescription(),
            "远端 'home' 尚未注册，请先注册设备");
  EXPECT_EQ(RemoteEndpointError::invalidURL("::").errorDescription(), "无效的 API URL: ::");
  EXPECT_EQ(RemoteEndpointError::endpointNotFound("E-ID").errorDescription(), "未找到远端配置: E-ID");
  EXPECT_EQ(RemoteEndpointError::duplicateName("home").errorDescription(), "远端名称 'home' 已存在");
  EXPECT_EQ(RemoteEndpointError::noActiveEndpoint().errorDescription(), "没有激活的远端配置");
  EXPECT_EQ(RemoteEndpointError::notRegistered("A", "n"), RemoteEndpointError::notRegistered("A", "n"));
  // The id takes part in equality although the message leaves it out: both sides read the same as
  // text.
  EXPECT_NE(RemoteEndpointError::notRegistered("A", "n"), RemoteEndpointError::notRegistered("B", "n"));
}

TEST(RemoteEndpoint, JSONForm) {
  RemoteEndpoint bare{"E",          "n",   "https://t.example",         std::nullopt,
                      std::nullopt, false, fromUnixSeconds(1714550400), std::nullopt};
  auto object = parseJSON(encode(bare)).as_object();
  // The three empty optionals are left out rather than written as null, which leaves five keys.
  EXPECT_EQ(object.size(), 5u);
  for (const char* key : {"id", "name", "apiURL", "isActive", "createdAt"}) EXPECT_TRUE(object.contains(key)) << key;
  EXPECT_EQ(object.at("createdAt"), "2024-05-01T08:00:00Z");
  EXPECT_EQ(decode<RemoteEndpoint>(encode(bare)), bare);

  RemoteEndpoint full{"E", "n", "u", "t", "D", true, fromUnixSeconds(1), fromUnixSeconds(2)};
  EXPECT_EQ(decode<RemoteEndpoint>(encode(full)), full);
  // Explicit nulls decode like missing keys, and an unknown key is ignored.
  EXPECT_EQ(
      decode<RemoteEndpoint>(
          R"({"id":"E","name":"n","apiURL":"https://t.example","isActive":false,"createdAt":"2024-05-01T08:00:00Z",
                    "deviceToken":null,"deviceId":null,"lastUsedAt":null,"extra":1})"),
      bare);
  // In turn: isActive missing, text where a boolean belongs, and a number where a date text
  // belongs.
  for (const char* broken :
       {R"({"id":"E","name":"n","apiURL":"u","createdAt":"2024-05-01T08:00:00Z"})",
        R"({"id":"E","name":"n","apiURL":"u","isActive":"yes","createdAt":"2024-05-01T08:00:00Z"})",
        R"({"id":"E","name":"n","apiURL":"u","isActive":true,"createdAt":1714550400})"}) {
    EXPECT_THROW(decode<RemoteEndpoint>(broken), DecodingError) << broken;
  }
}
