#include "server/app/build_application.h"

#include "platform/http/json_body.h"
#include "platform/http/request_logger.h"
#include "server/middleware/auth_error_middleware.h"
#include "server/middleware/error_logging_middleware.h"
#include "server/middleware/health_response.h"

namespace vorantide::server {

namespace http = platform::http;

platform::http::Application buildApplication(const ServerConfig& config, std::shared_ptr<platform::pg::Client> client) {
  http::ServerOptions options;
  options.host = config.host;
  options.port = static_cast<std::uint16_t>(config.port);
  options.serverName = "VorantideServer";
  options.backlog = 256;
  options.reuseAddress = true;
  options.maxHeaderFieldBytes = 81920;
  options.maxHeaderBytes = 1048576;
  options.maxHeaderFields = 256;
  options.logLevel = http::logLevelFromEnvironment();
  http::Application app(options);
  http::Router& router = app.router();

  // First added is outermost: an AuthError is logged by the error logger before it is answered.
  router.addMiddleware(std::make_shared<AuthErrorMiddleware>());
  router.addMiddleware(std::make_shared<ErrorLoggingMiddleware>());
  router.addMiddleware(std::make_shared<http::RequestLoggerMiddleware>());

  router.get("/health", [](http::Request&, http::Context&) -> boost::asio::awaitable<http::Response> {
    co_return http::jsonResponse(HealthResponse{"ok"});
  });

  if (!client) return app;
  app.retain(client);

  // The route families take these places, in this order, as each is built:
  //   1. the task store over the client
  //   2. the device authenticator over the client
  //   3. addDeviceRoutes(router, client, auth, config.publicURL, WechatService(config.wechatAppID, config.wechatSecret))
  //   4. addTaskRoutes(router, taskStore, auth)
  //   5. addProjectRoutes(router, PostgresProjectStore over the client, auth)
  //   6. addSyncRoutes(router, taskStore, auth, config.serverID)
  //   7. addAdminRoutes(router, client, config.adminToken)
  return app;
}

} // namespace vorantide::server
