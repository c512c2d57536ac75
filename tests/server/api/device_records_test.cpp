/*
 * Pins the JSON text of the device registration and silent-login records in both directions. Whole
 * strings are compared, so key order and the leaving out of absent optionals count, and the same
 * text is decoded back into a record. The two answers treat their status differently: registration
 * keeps it as plain text, while silent login derives one of three kinds from it and demands the
 * part that kind needs. Failing bodies are checked for their message and for what it must not
 * reveal.
 */
#include "platform/json/codec.h"
#include "server/api/device_records.h"

#include <gtest/gtest.h>

namespace vorantide::server {
namespace {

// Both constants are spliced into expected JSON as they are, so they must hold no quote or
// backslash, which JSON would escape.
constexpr const char* kDeviceID = "0F8FAD5B-D9CB-469F-A165-70867728950E";
constexpr const char* kToken = "vt_dev_00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";

TEST(DeviceRegistrationRecords, FactoriesRoundTrip) {
  auto success =
      DeviceRegistrationResponse::success(DeviceRegistrationData{kToken, kDeviceID, "https://api.example:8081"});
  std::string json = platform::json::encode(success);
  // An absent optional leaves no key behind, so a success has no "error", not even a null. Slashes
  // in the URL stay unescaped.
  EXPECT_EQ(json, std::string(R"({"status":"success","data":{"deviceToken":")") + kToken + R"(","deviceId":")" +
                      kDeviceID + R"(","apiURL":"https://api.example:8081"}})");
  auto decoded = platform::json::decode<DeviceRegistrationResponse>(json);
  EXPECT_EQ(decoded, success);
  EXPECT_FALSE(decoded.error.has_value());

  auto failure = DeviceRegistrationResponse::failure("INVITATION_CODE_USED", "邀请码已被使用");
  json = platform::json::encode(failure);
  EXPECT_EQ(json, R"({"status":"error","error":{"code":"INVITATION_CODE_USED","message":"邀请码已被使用"}})");
  decoded = platform::json::decode<DeviceRegistrationResponse>(json);
  EXPECT_EQ(decoded.status, "error");
  EXPECT_FALSE(decoded.data.has_value());
  // The outer parentheses are needed because the macro would otherwise split its arguments at the
  // comma inside the braces.
  EXPECT_EQ(decoded.error, (APIErrorResponse{"INVITATION_CODE_USED", "邀请码已被使用"}));

  // Decoding checks neither part against the status.
  decoded = platform::json::decode<DeviceRegistrationResponse>(R"({"status":"whatever"})");
  EXPECT_EQ(decoded, (DeviceRegistrationResponse{"whatever", std::nullopt, std::nullopt}));
}

// Presence and type are checked, content is not: three empty strings decode, while a dropped key
// or a 5 for a text fails.
TEST(DeviceRegistrationRecords, RequestNeedsAllThreeTexts) {
  struct Case {
    const char* body;
    const char* error; // nullptr: decodes
  } cases[] = {
      {R"({"invitationCode":"","deviceName":"","wechatCode":""})", nullptr},
      {R"({"deviceName":"d","wechatCode":"w"})", "Coding key `invitationCode` not found."},
      {R"({"invitationCode":"i","wechatCode":"w"})", "Coding key `deviceName` not found."},
      {R"({"invitationCode":"i","deviceName":"d"})", "Coding key `wechatCode` not found."},
      {R"({"invitationCode":"i","deviceName":"d","wechatCode":5})",
       "Type mismatch for `wechatCode` key, expected `String` type."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    if (!c.error) {
      auto r = platform::json::decode<DeviceRegistrationRequest>(c.body);
      // Comparing with the input works because the body is compact and already has its keys in the
      // encoder's order.
      EXPECT_EQ(platform::json::encode(r), c.body);
      continue;
    }
    try {
      platform::json::decode<DeviceRegistrationRequest>(c.body);
      ADD_FAILURE() << "decoded";
    } catch (const platform::json::DecodingError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// A body that fails to decode is answered with the decoding message; the codes a device sent
// (invitation code, WeChat login code) must not come back in it, nor in any other failure.
TEST(DeviceRegistrationRecords, SecretsStayOutOfDecodingErrors) {
  const std::string secret = "SECRET-CODE-4711";
  // Four ways to fail around the secret: no wechatCode key, a number as deviceName, no closing
  // brace, and a byte that is not valid UTF-8. The \xFF stands in an ordinary literal because a
  // raw one would keep the backslash as text.
  const std::string bodies[] = {
      R"({"invitationCode":")" + secret + R"(","deviceName":"d"})",
      R"({"invitationCode":")" + secret + R"(","deviceName":7,"wechatCode":")" + secret + R"("})",
      R"({"invitationCode":")" + secret + R"(","deviceName":"d","wechatCode":")" + secret + R"(")",
      R"({"invitationCode":")" + secret + "\xFF" + R"(","deviceName":"d","wechatCode":"w"})",
  };
  // Catches std::exception rather than DecodingError, so the message of another standard exception
  // is searched too. Looking for just the tail 4711 also finds a partly quoted secret. A body that
  // decodes counts as a failure, since no message would have been examined.
  auto check = [&](auto decodeOnce) {
    try {
      decodeOnce();
      ADD_FAILURE() << "decoded";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).find("4711"), std::string::npos) << e.what();
    }
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    check([&] { platform::json::decode<DeviceRegistrationRequest>(body); });
  }
  // The silent-login answer and request carry codes too.
  const std::string silentBodies[] = {
      R"({"status":"error","error":{"code":")" + secret + R"("}})",
      R"({"status":"success","error":{"code":")" + secret + R"(","message":"m"}})",
  };
  // The first body has an error without its message, the second claims success without data; the
  // secret is the error code in both.
  for (const auto& body : silentBodies) {
    SCOPED_TRACE(body);
    check([&] { platform::json::decode<SilentLoginResponse>(body); });
  }
  // An array stands where a text is expected, so the rejected value itself holds the code.
  check([&] { platform::json::decode<SilentLoginRequest>(R"({"wechatCode":[")" + secret + R"("]})"); });
}

// An absent token drops its key; a present one is written between deviceId and apiURL. Not
// authorized is the status word alone.
TEST(SilentLoginRecords, ThreeShapesEncode) {
  struct Case {
    const char* name;
    SilentLoginResponse response;
    std::string json;
  } cases[] = {
      {"success without token", SilentLoginResponse::success(SilentLoginData{kDeviceID, std::nullopt, "https://a"}),
       std::string(R"({"status":"success","data":{"deviceId":")") + kDeviceID + R"(","apiURL":"https://a"}})"},
      {"success with token", SilentLoginResponse::success(SilentLoginData{kDeviceID, "t", "https://a"}),
       std::string(R"({"status":"success","data":{"deviceId":")") + kDeviceID +
           R"(","deviceToken":"t","apiURL":"https://a"}})"},
      {"failure", SilentLoginResponse::failure("WECHAT_ERROR", "微信登录失败"),
       R"({"status":"error","error":{"code":"WECHAT_ERROR","message":"微信登录失败"}})"},
      {"not authorized", SilentLoginResponse::notAuthorized(), R"({"status":"not_authorized"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::json::encode(c.response), c.json);
    EXPECT_EQ(platform::json::decode<SilentLoginResponse>(c.json), c.response);
  }
}

// "not_authorized" ignores data and error, "success" needs data, and other status text falls to
// failure, which needs both code and message. The match is case-sensitive: "Success" with data and
// error present gives a failure with code C. An absent or numeric status does not decode.
TEST(SilentLoginRecords, DecodingFollowsTheStatusWord) {
  using Kind = SilentLoginResponse::Kind;
  const std::string errorObject = R"("error":{"code":"C","message":"M"})";
  const std::string data = R"("data":{"deviceId":"D","apiURL":"U"})";
  struct Case {
    std::string body;
    std::optional<Kind> kind; // none: fails to decode
  } cases[] = {
      {R"({"status":"not_authorized"})", Kind::notAuthorized},
      {R"({"status":"not_authorized",)" + data + "," + errorObject + "}", Kind::notAuthorized},
      {R"({"status":"success",)" + data + "}", Kind::success},
      {R"({"status":"success",)" + errorObject + "}", std::nullopt},
      {R"({"status":"error",)" + errorObject + "}", Kind::failure},
      {R"({"status":"Success",)" + errorObject + "," + data + "}", Kind::failure},
      {R"({"status":"anything",)" + errorObject + "}", Kind::failure},
      {R"({"status":"error"})", std::nullopt},
      {R"({"status":"error","error":{"code":"C"}})", std::nullopt},
      {R"({"status":"error","error":{"message":"M"}})", std::nullopt},
      {R"({"status":1,)" + errorObject + "}", std::nullopt},
      {"{" + errorObject + "}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    if (!c.kind) {
      EXPECT_THROW(platform::json::decode<SilentLoginResponse>(c.body), platform::json::DecodingError);
      continue;
    }
    auto r = platform::json::decode<SilentLoginResponse>(c.body);
    EXPECT_EQ(r.kind(), *c.kind);
    if (r.kind() == Kind::failure) {
      EXPECT_EQ(r.code(), "C");
      EXPECT_EQ(r.message(), "M");
    }
  }
  EXPECT_NE(SilentLoginResponse::failure("C", "M"), SilentLoginResponse::failure("C", "N"));
  EXPECT_NE(SilentLoginResponse::notAuthorized(), SilentLoginResponse::failure("C", "M"));
}

TEST(SilentLoginRecords, RequestNeedsTheCode) {
  EXPECT_EQ(platform::json::encode(platform::json::decode<SilentLoginRequest>(R"({"wechatCode":""})")),
            R"({"wechatCode":""})");
  EXPECT_THROW(platform::json::decode<SilentLoginRequest>("{}"), platform::json::DecodingError);
}

} // namespace
} // namespace vorantide::server
