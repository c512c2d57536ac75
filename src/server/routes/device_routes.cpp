#include "server/routes/device_routes.h"

#include "platform/http/json_body.h"
#include "platform/http/router.h"
#include "platform/net/http_client_error.h"
#include "server/api/device_records.h"
#include "server/auth/device_token.h"
#include "server/database/database_deadline.h"
#include "server/database/postgres_device_store.h"
#include "server/errors/error_detail.h"
#include "server/routes/stored_text.h"

#include <optional>

namespace vorantide::server {
namespace {

namespace http = platform::http;
using boost::asio::awaitable;

// What the user sees after the prefix for a failure that has no text meant for display.
constexpr const char* kGenericFailureText = "The operation couldn't be completed.";

void logWechatFailure(const http::Context& context, std::exception_ptr error, const std::string& detail) {
  context.logger().warning("WeChat login failed", {{"error.type", errorTypeName(error)}, {"error.detail", detail}});
}

// What the two handlers share for the life of the application.
struct DeviceRoutes {
  std::shared_ptr<const PostgresDeviceStore> devices;
  std::string apiURL;
  WechatService wechat;
  std::chrono::milliseconds databaseDeadline;
};

http::Response registrationFailure(std::string_view code, std::string_view message) {
  return http::jsonResponse(DeviceRegistrationResponse::failure(std::string(code), std::string(message)));
}

awaitable<http::Response> registerDevice(std::shared_ptr<const DeviceRoutes> routes, http::Request& request,
                                         http::Context& context) {
  auto body = http::decodeBody<DeviceRegistrationRequest>(request);
  const PostgresDeviceStore& devices = *routes->devices;
  DatabaseDeadline deadline(routes->databaseDeadline);

  // A refused code costs no request to WeChat.
  std::string invitationCode = body.invitationCode;
  boost::asio::awaitable<InvitationCodeValidation> validating =
      devices.validateInvitationCode(std::move(invitationCode));
  InvitationCodeValidation validation = co_await deadline.bound(std::move(validating));
  if (!validation.isValid) co_return registrationFailure(*validation.errorCode, *validation.errorMessage);

  // The exchange with WeChat runs outside any transaction, so no row lock waits on the network, and
  // outside the database deadline: only the HTTP client's own time-outs bound it.
  std::optional<std::string> openid;
  try {
    std::string wechatCode = body.wechatCode;
    WechatSessionResponse session = co_await routes->wechat.code2Session(std::move(wechatCode));
    openid = *session.openid;
  } catch (const std::exception& e) {
    logWechatFailure(context, std::current_exception(), e.what());
  }
  if (!openid) co_return registrationFailure(kWechatLoginFailed, kRegistrationWechatFailedMessage);

  std::string lookedUp = *openid;
  boost::asio::awaitable<std::optional<DeviceAuthorization>> lookingUp =
      devices.getDeviceAuthorization(std::move(lookedUp));
  std::optional<DeviceAuthorization> existing = co_await deadline.bound(std::move(lookingUp));
  if (existing) co_return registrationFailure(kAlreadyRegistered, kAlreadyRegisteredMessage);

  // The name is refused, when it cannot be stored, after every check the registration makes of its
  // own and before anything is written.
  std::string deviceName = storedText("deviceName", body.deviceName);

  // Checked again under the code's row lock: another registration may have won it meanwhile.
  std::string token = newDeviceToken();
  std::string digest = tokenDigest(token);
  invitationCode = body.invitationCode;
  boost::asio::awaitable<DeviceRegistrationResult> registering =
      devices.registerDevice(std::move(invitationCode), std::move(*openid), std::move(deviceName), std::move(digest));
  DeviceRegistrationResult result = co_await deadline.bound(std::move(registering));
  if (result.refusal) co_return registrationFailure(result.refusal->code, result.refusal->message);
  co_return http::jsonResponse(
      DeviceRegistrationResponse::success(DeviceRegistrationData{std::move(token), *result.deviceID, routes->apiURL}));
}

awaitable<http::Response> silentLogin(std::shared_ptr<const DeviceRoutes> routes, http::Request& request,
                                      http::Context& context) {
  auto body = http::decodeBody<SilentLoginRequest>(request);
  const PostgresDeviceStore& devices = *routes->devices;
  DatabaseDeadline deadline(routes->databaseDeadline);

  // Outside the database deadline, as for a registration.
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
    co_return http::jsonResponse(
        SilentLoginResponse::failure(std::string(kWechatLoginFailed), std::string(kSilentLoginFailedPrefix) + reason));
  }

  std::string lookedUp = std::move(*openid);
  boost::asio::awaitable<std::optional<DeviceAuthorization>> lookingUp =
      devices.getDeviceAuthorization(std::move(lookedUp));
  std::optional<DeviceAuthorization> authorization = co_await deadline.bound(std::move(lookingUp));
  if (!authorization) co_return http::jsonResponse(SilentLoginResponse::notAuthorized());

  std::string deviceID = authorization->deviceId;
  boost::asio::awaitable<void> touching = devices.touchDevice(std::move(deviceID));
  co_await deadline.bound(std::move(touching));
  co_return http::jsonResponse(
      SilentLoginResponse::success(SilentLoginData{authorization->deviceId, std::nullopt, routes->apiURL}));
}

} // namespace

void addDeviceRoutes(http::Router& router, std::shared_ptr<const PostgresDeviceStore> devices, std::string apiURL,
                     WechatService wechatService, std::chrono::milliseconds databaseDeadline) {
  auto routes = std::make_shared<const DeviceRoutes>(
      DeviceRoutes{std::move(devices), std::move(apiURL), std::move(wechatService), databaseDeadline});
  // Each handler bounds its own database work, around the exchange with WeChat.
  http::Handler registration = [routes](http::Request& request, http::Context& context) {
    return registerDevice(routes, request, context);
  };
  router.post("v1/devices/register", std::move(registration));
  http::Handler login = [routes](http::Request& request, http::Context& context) {
    return silentLogin(routes, request, context);
  };
  router.post("v1/auth/silent-login", std::move(login));
}

} // namespace vorantide::server
