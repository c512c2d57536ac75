#pragma once

// POST v1/devices/register and POST v1/auth/silent-login: how a device without a token comes to
// the server. Every business outcome, refusals included, is answered 200 with an envelope; only
// an unreadable body (400/413) and failures of the server itself (500) are HTTP errors.

#include "server/services/wechat_service.h"

#include <memory>
#include <string>

namespace vorantide::platform::http {
class Router;
}
namespace vorantide::platform::pg {
class Client;
}

namespace vorantide::server {

class DeviceAuthenticator;

// Registers POST v1/devices/register, then POST v1/auth/silent-login. `apiURL` is the configured
// public URL handed to every device that succeeds. The client must outlive the router's handlers
// (the application retains it); the handlers keep the authenticator and the WeChat service.
void addDeviceRoutes(platform::http::Router& router, platform::pg::Client& client,
                     std::shared_ptr<const DeviceAuthenticator> auth, std::string apiURL,
                     WechatService wechatService);

} // namespace vorantide::server
