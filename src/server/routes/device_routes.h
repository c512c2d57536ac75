#pragma once

// POST v1/devices/register and POST v1/auth/silent-login: how a device without a token comes to
// the server. Every business outcome, refusals included, is answered 200 with an envelope; only
// an unreadable body (400/413) and failures of the server itself (500) are HTTP errors.

#include "server/services/wechat_service.h"

#include <chrono>
#include <memory>
#include <string>

namespace vorantide::platform::http {
class Router;
}

namespace vorantide::server {

class PostgresDeviceStore;

// Registers POST v1/devices/register, then POST v1/auth/silent-login. The device store keeps the
// devices, invitation codes and bindings (a registration's device is stored with a token made
// here), and `apiURL` is the configured public URL handed to every device that succeeds. The
// handlers keep all of them for the life of the router. Neither is wrapped in
// withDatabaseDeadline: each bounds its own database work by `databaseDeadline` (DatabaseDeadline),
// and the exchange with WeChat between runs only under the HTTP client's own time-outs.
void addDeviceRoutes(platform::http::Router& router, std::shared_ptr<const PostgresDeviceStore> devices,
                     std::string apiURL, WechatService wechatService, std::chrono::milliseconds databaseDeadline);

} // namespace vorantide::server
