#pragma once

// The server's projects, users and project memberships, for registered devices.
//
// Each handler authenticates the caller first (authenticated.h, 401), then reads the ids of its
// path (path_ids.h, 400), then decodes its body (400, 413), then makes one call of the project
// store with the values exactly as sent. The store's refusals (VorantideServerError) leave the handler
// unchanged and are answered 404, 409 or 500 with their message by ErrorResponseMiddleware
// (server/errors/error_responses.h); nothing records which device made a change.

#include <chrono>
#include <memory>

namespace vorantide::platform::http {
class Router;
}

namespace vorantide::server {

class DeviceAuthenticator;
class PostgresProjectStore;

// Registers, in this order: GET v1/projects, POST v1/projects, PUT v1/projects/:projectId,
// DELETE v1/projects/:projectId, GET v1/users, POST v1/users, DELETE v1/users/:userId,
// GET v1/projects/:projectId/members, POST v1/projects/:projectId/members,
// DELETE v1/projects/:projectId/members/:userId. Creations answer 201. Each request's database
// work, its authentication's included, ends within `databaseDeadline`.
void addProjectRoutes(platform::http::Router& router, std::shared_ptr<const PostgresProjectStore> store,
                      std::shared_ptr<const DeviceAuthenticator> auth, std::chrono::milliseconds databaseDeadline);

} // namespace vorantide::server
