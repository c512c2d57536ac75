#pragma once

// The wire records of device registration and silent login (routes/device_routes.h), and the
// errors their envelopes carry. Both routes answer every business outcome with status 200 and an
// envelope whose "status" says what happened. The keys "deviceId" are written with a lower-case d.

#include "platform/json/codec_fwd.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vorantide::server {

// Body of POST v1/devices/register. All three are secrets of a kind: none of them may reach
// a log line or an error text.
struct DeviceRegistrationRequest {
  std::string invitationCode;
  std::string deviceName;
  std::string wechatCode;

  static DeviceRegistrationRequest decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
};

// A machine-readable error code with its user-facing message (the "error" of an envelope).
struct APIErrorResponse {
  std::string code;
  std::string message;

  static APIErrorResponse decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const APIErrorResponse& a, const APIErrorResponse& b);
};

// What a successful registration hands out. The token is shown this once, the server keeps only
// its digest.
struct DeviceRegistrationData {
  std::string deviceToken;
  std::string deviceId;
  std::string apiURL;

  static DeviceRegistrationData decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const DeviceRegistrationData& a, const DeviceRegistrationData& b);
};

// The envelope of every registration outcome (status 200): "success" with data, or "error" with
// a code and a message. Decoding takes what is there without checking it against the status.
struct DeviceRegistrationResponse {
  std::string status;
  std::optional<DeviceRegistrationData> data;
  std::optional<APIErrorResponse> error;

  static DeviceRegistrationResponse success(DeviceRegistrationData data);
  static DeviceRegistrationResponse failure(std::string code, std::string message);

  static DeviceRegistrationResponse decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const DeviceRegistrationResponse& a, const DeviceRegistrationResponse& b);
};

// Body of POST v1/auth/silent-login.
struct SilentLoginRequest {
  std::string wechatCode;

  static SilentLoginRequest decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
};

// The device bound to a WeChat user. The silent login never fills the token, so its key is
// left out of that answer.
struct SilentLoginData {
  std::string deviceId;
  std::optional<std::string> deviceToken;
  std::string apiURL;

  static SilentLoginData decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const SilentLoginData& a, const SilentLoginData& b);
};

// The answer of a silent login, in one of three shapes:
//   success        {"status":"success","data":{...}}
//   failure        {"status":"error","error":{"code":...,"message":...}}
//   notAuthorized  {"status":"not_authorized"}
class SilentLoginResponse {
public:
  enum class Kind { success, failure, notAuthorized };

  static SilentLoginResponse success(SilentLoginData data);
  static SilentLoginResponse failure(std::string code, std::string message);
  static SilentLoginResponse notAuthorized();

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // Throw std::bad_variant_access for another case.
  const SilentLoginData& data() const { return std::get<SilentLoginData>(value_); }
  const std::string& code() const { return std::get<Failure>(value_).code; }
  const std::string& message() const { return std::get<Failure>(value_).message; }

  // A status other than "success" and "not_authorized" is read as a failure, whatever its word.
  static SilentLoginResponse decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const SilentLoginResponse& a, const SilentLoginResponse& b);

private:
  struct Failure {
    std::string code;
    std::string message;
  };
  struct NotAuthorized {};
  using Value = std::variant<SilentLoginData, Failure, NotAuthorized>;

  explicit SilentLoginResponse(Value value) : value_(std::move(value)) {}

  Value value_;
};

// The errors of the two envelopes: upper-case codes, and Chinese messages shown to the user as
// they stand. A silent login's WeChat failure adds the reason after its message.
inline constexpr std::string_view kInvalidInvitationCode = "INVALID_INVITATION_CODE";
inline constexpr std::string_view kInvalidInvitationCodeMessage = "邀请码无效或已使用";
inline constexpr std::string_view kInvitationCodeRevoked = "INVITATION_CODE_REVOKED";
inline constexpr std::string_view kInvitationCodeRevokedMessage = "邀请码已被撤销";
inline constexpr std::string_view kInvitationCodeUsed = "INVITATION_CODE_USED";
inline constexpr std::string_view kInvitationCodeUsedMessage = "邀请码已被使用";
inline constexpr std::string_view kAlreadyRegistered = "ALREADY_REGISTERED";
inline constexpr std::string_view kAlreadyRegisteredMessage = "该微信号已注册，请直接登录";
inline constexpr std::string_view kWechatLoginFailed = "WECHAT_LOGIN_FAILED";
inline constexpr std::string_view kRegistrationWechatFailedMessage = "微信登录失败，请重试";
inline constexpr std::string_view kSilentLoginFailedPrefix = "微信登录失败: ";

} // namespace vorantide::server
