#pragma once

// GET v1/sync/bootstrap: where a device's copy of the tasks begins. The snapshot holds every
// task, every link and the id of the newest event at one moment; the device then follows the
// event feed (GET v1/events) from that id.

#include <chrono>
#include <memory>
#include <string>

namespace vorantide::platform::http {
class Router;
}

namespace vorantide::server {

class DeviceAuthenticator;
class PostgresTaskStore;

// Registers GET v1/sync/bootstrap. Its handler authenticates the caller and answers the store's
// snapshot with the given server id and the caller's device id; no error is caught. The server
// id is fixed here for the life of the router. A request's database work, its authentication's
// included, ends within `databaseDeadline`.
void addSyncRoutes(platform::http::Router& router, std::shared_ptr<PostgresTaskStore> store,
                   std::shared_ptr<const DeviceAuthenticator> auth, std::string serverID,
                   std::chrono::milliseconds databaseDeadline);

} // namespace vorantide::server
