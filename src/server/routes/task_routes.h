#pragma once

// The task routes and the event feed, for registered devices.
//
// Every handler runs the same steps, and the first that fails decides the answer:
//   1. authenticate the bearer token (authenticated.h: 401 before anything of the request is
//      looked at);
//   2. ids from the pieces the router matched (path_ids.h);
//   3. query values;
//   4. the JSON body (400 when it does not decode, 413 when too large);
//   5. the route's own checks, 400 with a fixed message;
//   6. exactly one call of the task store, with the caller's device id on every write.
// Task store errors are not caught (a plain 500 with an empty body after the error log), except
// the event feed's expired cursor: 410 "sync_cursor_expired".

#include <chrono>
#include <memory>

namespace vorantide::platform::http {
class Router;
}

namespace vorantide::server {

class DeviceAuthenticator;
class PostgresTaskStore;

// Registers, in this order: POST v1/tasks, GET v1/tasks, GET v1/tasks/:id,
// POST v1/tasks/:id/start, PATCH v1/tasks/:id, POST v1/tasks/:id/state,
// POST v1/tasks/:id/submit, POST v1/tasks/:id/done, POST v1/tasks/:id/links,
// DELETE v1/tasks/:id/links/:linkedID, GET v1/events. The handlers share the store and the
// authenticator for the life of the router; each request's database work, its authentication's
// included, ends within `databaseDeadline`.
void addTaskRoutes(platform::http::Router& router, std::shared_ptr<PostgresTaskStore> store,
                   std::shared_ptr<const DeviceAuthenticator> auth, std::chrono::milliseconds databaseDeadline);

} // namespace vorantide::server
