#include "server/app/build_application.h"

#include "platform/http/json_body.h"
#include "platform/http/request_logger.h"
#include "server/api/health_response.h"
#include "server/auth/device_authenticator.h"
#include "server/database/postgres_device_store.h"
#include "server/database/postgres_project_store.h"
#include "server/database/postgres_task_store.h"
#include "server/import/jsonl_event_importer.h"
#include "server/middleware/error_response_middleware.h"
#include "server/routes/admin_routes.h"
#include "server/routes/device_routes.h"
#include "server/routes/project_routes.h"
#include "server/routes/sync_routes.h"
#include "server/routes/task_routes.h"
#include "server/services/wechat_service.h"

namespace vorantide::server {

namespace http = platform::http;

platform::http::Application buildApplication(const ServerConfig& config, std::shared_ptr<platform::pg::Client> client) {
  http::ServerOptions options;
  options.host = config.host;
  options.port = static_cast<std::uint16_t>(config.port);
  // Connections are capped below the descriptor limit. Kept back for what opens after the start:
  // up to 16 database sessions, the outbound WeChat calls and importer file reads on the blocking
  // pool (a few descriptors each), with room to spare.
  options.reservedDescriptors = 256;
  options.logLevel = config.logLevel;
  http::Application app(options);
  http::Router& router = app.router();

  // First added is outermost: every error is logged and answered after the request's own line.
  router.addMiddleware(std::make_shared<ErrorResponseMiddleware>());
  router.addMiddleware(std::make_shared<http::RequestLoggerMiddleware>());

  router.get("/health", [](http::Request&, http::Context&) -> boost::asio::awaitable<http::Response> {
    co_return http::jsonResponse(HealthResponse{"ok"});
  });

  if (!client) return app;
  app.retain(client);

  // The route families, in this order. Only the stores, the authenticator and the importer hold
  // the client; every family that needs one of them shares the same one. Each family bounds its
  // routes' database work with the request deadline (routes/with_database_deadline.h), or with a
  // deadline of its own where the route says why.
  auto taskStore = std::make_shared<PostgresTaskStore>(*client);
  auto auth = std::make_shared<const DeviceAuthenticator>(*client);
  auto deviceStore = std::make_shared<const PostgresDeviceStore>(*client);
  addDeviceRoutes(router, deviceStore, config.publicURL,
                  WechatService(config.wechatAppID, config.wechatSecret, config.wechatAPIBase),
                  config.databaseRequestDeadline);
  const std::chrono::milliseconds deadline = config.databaseRequestDeadline;
  addTaskRoutes(router, taskStore, auth, deadline);
  addProjectRoutes(router, std::make_shared<const PostgresProjectStore>(*client), auth, deadline);
  addSyncRoutes(router, taskStore, auth, config.serverID, deadline);
  addAdminRoutes(router, deviceStore, auth, std::make_shared<const JSONLEventImporter>(*client), config.adminToken,
                 deadline);
  return app;
}

} // namespace vorantide::server
