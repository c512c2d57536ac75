#include "server/routes/sync_routes.h"

#include "platform/http/json_body.h"
#include "platform/http/router.h"
#include "server/auth/device_authenticator.h"
#include "server/database/postgres_task_store.h"

#include <optional>
#include <utility>

namespace vorantide::server {
namespace {

namespace http = platform::http;
using boost::asio::awaitable;

struct SyncRoutes {
  std::shared_ptr<PostgresTaskStore> store;
  std::shared_ptr<const DeviceAuthenticator> auth;
  std::string serverID;
};

awaitable<http::Response> bootstrap(std::shared_ptr<const SyncRoutes> routes, http::Request& request) {
  std::optional<std::string> token = request.bearerToken();
  AuthenticatedDevice device = co_await routes->auth->authenticate(std::move(token));
  std::string serverID = routes->serverID;
  std::string deviceID = std::move(device.id);
  SyncBootstrapAPIResponse snapshot =
      co_await routes->store->bootstrapSnapshot(std::move(serverID), std::move(deviceID));
  co_return http::jsonResponse(snapshot);
}

} // namespace

void addSyncRoutes(http::Router& router, std::shared_ptr<PostgresTaskStore> store,
                   std::shared_ptr<const DeviceAuthenticator> auth, std::string serverID) {
  auto routes =
      std::make_shared<const SyncRoutes>(SyncRoutes{std::move(store), std::move(auth), std::move(serverID)});
  router.get("v1/sync/bootstrap",
             [routes](http::Request& request, http::Context&) { return bootstrap(routes, request); });
}

} // namespace vorantide::server
