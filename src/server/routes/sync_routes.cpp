/*
 * Serves the starting snapshot of the tasks: an authenticated request becomes one store call,
 * whose result is sent as JSON.
 */
#include "server/routes/sync_routes.h"

#include "platform/http/json_body.h"
#include "platform/http/router.h"
#include "server/database/postgres_task_store.h"
#include "server/routes/authenticated.h"
#include "server/routes/with_database_deadline.h"

#include <utility>

namespace vorantide::server {
namespace {

namespace http = platform::http;
using boost::asio::awaitable;

awaitable<http::Response> bootstrap(PostgresTaskStore& store, std::string serverID, AuthenticatedDevice device) {
  SyncBootstrapAPIResponse snapshot = co_await store.bootstrapSnapshot(std::move(serverID), std::move(device.id));
  co_return http::jsonResponse(snapshot);
}

} // namespace

void addSyncRoutes(http::Router& router, std::shared_ptr<PostgresTaskStore> store,
                   std::shared_ptr<const DeviceAuthenticator> auth, std::string serverID,
                   std::chrono::milliseconds databaseDeadline) {
  // The handler signature has no place for the server id, so this lambda carries it. Each request
  // gets its own copy, because bootstrap is a coroutine that takes the string by value and moves
  // it on; the captured one stays intact for the next request.
  auto withServerID = [serverID](PostgresTaskStore& tasks, http::Request&, AuthenticatedDevice device) {
    return bootstrap(tasks, serverID, std::move(device));
  };
  router.get("v1/sync/bootstrap", withDatabaseDeadline(databaseDeadline, authenticated(auth, store, withServerID)));
}

} // namespace vorantide::server
