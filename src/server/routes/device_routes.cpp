#include "server/routes/device_routes.h"

#include "platform/http/json_body.h"
#include "platform/http/router.h"
#include "platform/net/http_client_error.h"
#include "platform/pg/client.h"
#include "server/api/device_registration_request.h"
#include "server/api/device_registration_response.h"
#include "server/api/silent_login_request.h"
#include "server/api/silent_login_response.h"
#include "server/auth/device_authenticator.h"
#include "server/middleware/error_logging_middleware.h"

#include <optional>

namespace vorantide::server {
namespace {

namespace http = platform::http;
namespace pg = platform::pg;
using boost::asio::awaitable;

constexpr std::string_view kSelectInvitationCode =
    "SELECT used_at, revoked_at FROM invitation_codes WHERE code = $1";
// Held until the registration commits, so that a second registration with the same code waits
// here and then sees it spent.
constexpr std::string_view kLockInvitationCode =
    "SELECT used_at, revoked_at FROM invitation_codes WHERE code = $1 FOR UPDATE";
constexpr std::string_view kSpendInvitationCode =
    "UPDATE invitation_codes SET used_at = NOW(), used_by_device_id = $2::uuid "
    "WHERE code = $1 AND used_at IS NULL AND revoked_at IS NULL";
constexpr std::string_view kSelectDeviceAuthorization =
    "SELECT openid, device_id, invitation_code FROM device_authorizations WHERE openid = $1";
// A binding made meanwhile by a concurrent registration of the same WeChat user makes this
// insert wait for it and then do nothing.
constexpr std::string_view kBindOpenID =
    "INSERT INTO device_authorizations (openid, device_id, invitation_code) VALUES ($1, $2::uuid, $3) "
    "ON CONFLICT (openid) DO NOTHING";
constexpr std::string_view kTouchDevice = "UPDATE devices SET last_seen_at = NOW() WHERE id = $1::uuid";

constexpr const char* kInvalidInvitationCode = "INVALID_INVITATION_CODE";
constexpr const char* kInvitationCodeRevoked = "INVITATION_CODE_REVOKED";
constexpr const char* kInvitationCodeUsed = "INVITATION_CODE_USED";
constexpr const char* kWechatLoginFailed = "WECHAT_LOGIN_FAILED";
constexpr const char* kAlreadyRegistered = "ALREADY_REGISTERED";

constexpr const char* kInvalidInvitationCodeMessage = "邀请码无效或已使用";
constexpr const char* kInvitationCodeRevokedMessage = "邀请码已被撤销";
constexpr const char* kInvitationCodeUsedMessage = "邀请码已被使用";
constexpr const char* kRegistrationWechatFailedMessage = "微信登录失败，请重试";
constexpr const char* kAlreadyRegisteredMessage = "该微信号已注册，请直接登录";
constexpr const char* kSilentLoginFailedPrefix = "微信登录失败: ";
// What the user sees after the prefix for a failure that has no text meant for display.
constexpr const char* kGenericFailureText = "The operation couldn't be completed.";

struct InvitationCodeValidation {
  bool isValid = false;
  std::optional<std::string> errorCode;
  std::optional<std::string> errorMessage;

  static InvitationCodeValidation valid() { return {true, std::nullopt, std::nullopt}; }
  static InvitationCodeValidation refused(const char* code, const char* message) { return {false, code, message}; }
};

struct DeviceAuthorization {
  std::string openid;
  std::string deviceId; // upper-case UUID text
  std::string invitationCode;
};

// A refusal found inside the registration's transaction; thrown to roll it back.
struct RegistrationRefused : std::exception {
  RegistrationRefused(std::string code, std::string message) : code(std::move(code)), message(std::move(message)) {}
  const char* what() const noexcept override { return code.c_str(); }
  std::string code;
  std::string message;
};

// Revocation is tested before use, so a code both revoked and spent is reported as revoked.
InvitationCodeValidation validationOf(const pg::Result& rows) {
  if (rows.empty()) return InvitationCodeValidation::refused(kInvalidInvitationCode, kInvalidInvitationCodeMessage);
  pg::Row row = rows.front();
  if (!row.isNull(1)) return InvitationCodeValidation::refused(kInvitationCodeRevoked, kInvitationCodeRevokedMessage);
  if (!row.isNull(0)) return InvitationCodeValidation::refused(kInvitationCodeUsed, kInvitationCodeUsedMessage);
  return InvitationCodeValidation::valid();
}

awaitable<InvitationCodeValidation> validateInvitationCode(pg::Client& client, std::string code) {
  pg::Result rows = co_await client.query(kSelectInvitationCode, code);
  co_return validationOf(rows);
}

awaitable<std::optional<DeviceAuthorization>> getDeviceAuthorization(pg::Client& client, std::string openid) {
  pg::Result rows = co_await client.query(kSelectDeviceAuthorization, openid);
  if (rows.empty()) co_return std::nullopt;
  pg::Row row = rows.front();
  co_return DeviceAuthorization{row.get<std::string>(0), row.get<std::string>(1), row.get<std::string>(2)};
}

// Steps that write, in one transaction: a failure at any of them leaves no orphan device, no
// spent code without its binding, and two registrations can never spend one code.
awaitable<NewDevice> registerInTransaction(pg::Connection& connection, const DeviceAuthenticator& auth,
                                           const DeviceRegistrationRequest& body, const std::string& openid) {
  pg::Result code = co_await connection.query(kLockInvitationCode, body.invitationCode);
  InvitationCodeValidation validation = validationOf(code);
  if (!validation.isValid) {
    throw RegistrationRefused(*validation.errorCode, *validation.errorMessage);
  }
  std::string deviceName = body.deviceName;
  NewDevice device = co_await auth.createDevice(connection, std::move(deviceName));
  pg::Result spent = co_await connection.query(kSpendInvitationCode, body.invitationCode, device.id);
  if (spent.affectedRows() == 0) throw RegistrationRefused(kInvitationCodeUsed, kInvitationCodeUsedMessage);
  pg::Result bound = co_await connection.query(kBindOpenID, openid, device.id, body.invitationCode);
  if (bound.affectedRows() == 0) throw RegistrationRefused(kAlreadyRegistered, kAlreadyRegisteredMessage);
  co_return device;
}

void logWechatFailure(const http::Context& context, std::exception_ptr error, const std::string& detail) {
  context.logger().warning("WeChat login failed",
                           {{"error.type", errorTypeName(error)}, {"error.detail", detail}});
}

// What the two handlers share for the life of the application.
struct DeviceRoutes {
  pg::Client* pool;
  std::shared_ptr<const DeviceAuthenticator> auth;
  std::string apiURL;
  WechatService wechat;
};

awaitable<http::Response> registerDevice(std::shared_ptr<const DeviceRoutes> routes, http::Request& request,
                                         http::Context& context) {
  auto body = http::decodeBody<DeviceRegistrationRequest>(request);
  pg::Client& pool = *routes->pool;

  // A refused code costs no request to WeChat.
  std::string invitationCode = body.invitationCode;
  InvitationCodeValidation validation = co_await validateInvitationCode(pool, std::move(invitationCode));
  if (!validation.isValid) {
    co_return http::jsonResponse(DeviceRegistrationResponse::failure(*validation.errorCode, *validation.errorMessage));
  }

  // The exchange with WeChat runs outside any transaction: no row lock waits on the network.
  std::optional<std::string> openid;
  try {
    std::string wechatCode = body.wechatCode;
    WechatSessionResponse session = co_await routes->wechat.code2Session(std::move(wechatCode));
    openid = *session.openid;
  } catch (const std::exception& e) {
    logWechatFailure(context, std::current_exception(), e.what());
  }
  if (!openid) {
    co_return http::jsonResponse(
        DeviceRegistrationResponse::failure(kWechatLoginFailed, kRegistrationWechatFailedMessage));
  }

  std::string lookedUp = *openid;
  std::optional<DeviceAuthorization> existing = co_await getDeviceAuthorization(pool, std::move(lookedUp));
  if (existing) {
    co_return http::jsonResponse(DeviceRegistrationResponse::failure(kAlreadyRegistered, kAlreadyRegisteredMessage));
  }

  // Checked again under the code's row lock: another registration may have won it meanwhile.
  std::optional<RegistrationRefused> refusal;
  std::optional<NewDevice> device;
  try {
    const DeviceAuthenticator& auth = *routes->auth;
    auto writes = [&](pg::Connection& connection) { return registerInTransaction(connection, auth, body, *openid); };
    device = co_await pool.withTransaction(writes);
  } catch (const pg::TransactionError& error) {
    const RegistrationRefused* refused = error.causeAs<RegistrationRefused>();
    if (!refused) throw;
    refusal = *refused;
  }
  if (refusal) co_return http::jsonResponse(DeviceRegistrationResponse::failure(refusal->code, refusal->message));
  co_return http::jsonResponse(
      DeviceRegistrationResponse::success(DeviceRegistrationData{device->token, device->id, routes->apiURL}));
}

awaitable<http::Response> silentLogin(std::shared_ptr<const DeviceRoutes> routes, http::Request& request,
                                      http::Context& context) {
  auto body = http::decodeBody<SilentLoginRequest>(request);
  pg::Client& pool = *routes->pool;

  std::optional<std::string> openid;
  std::string reason;
  try {
    std::string wechatCode = body.wechatCode;
    WechatSessionResponse session = co_await routes->wechat.code2Session(std::move(wechatCode));
    openid = *session.openid;
  } catch (const platform::net::HttpClientError& e) {
    // A failed connection has a text of its own, and it never holds the URL.
    reason = e.what();
    logWechatFailure(context, std::current_exception(), e.what());
  } catch (const std::exception& e) {
    reason = kGenericFailureText;
    logWechatFailure(context, std::current_exception(), e.what());
  }
  if (!openid) {
    co_return http::jsonResponse(SilentLoginResponse::failure(kWechatLoginFailed, kSilentLoginFailedPrefix + reason));
  }

  std::string lookedUp = std::move(*openid);
  std::optional<DeviceAuthorization> authorization = co_await getDeviceAuthorization(pool, std::move(lookedUp));
  if (!authorization) co_return http::jsonResponse(SilentLoginResponse::notAuthorized());

  co_await pool.query(kTouchDevice, authorization->deviceId);
  co_return http::jsonResponse(
      SilentLoginResponse::success(SilentLoginData{authorization->deviceId, std::nullopt, routes->apiURL}));
}

} // namespace

void addDeviceRoutes(http::Router& router, pg::Client& client, std::shared_ptr<const DeviceAuthenticator> auth,
                     std::string apiURL, WechatService wechatService) {
  auto routes = std::make_shared<const DeviceRoutes>(
      DeviceRoutes{&client, std::move(auth), std::move(apiURL), std::move(wechatService)});
  router.post("v1/devices/register", [routes](http::Request& request, http::Context& context) {
    return registerDevice(routes, request, context);
  });
  router.post("v1/auth/silent-login", [routes](http::Request& request, http::Context& context) {
    return silentLogin(routes, request, context);
  });
}

} // namespace vorantide::server
