#pragma once

// The device-access pieces over a real PostgreSQL: a client on an io_context run by its own
// threads, the migrated schema (device tables emptied before each test), and helpers to run
// coroutines, seed rows and read them back. Tests that speak HTTP add the route family they
// exercise to the application's middleware chain and serve it (serving_pg_fixture.h).

#include "platform/log/logger.h"
#include "server/app/build_application.h"
#include "server/database/postgres_schema.h"
#include "support/log_lines.h"
#include "support/serving_pg_fixture.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vorantide::testing {

class DeviceAccessPgFixture : public ServingPgFixture {
protected:
  // Quiet: the client's notices say nothing to these tests.
  DeviceAccessPgFixture()
      : ServingPgFixture({.ioThreads = 4,
                          .logger = platform::log::Logger("PostgreSQL", platform::log::Level::warning),
                          .migrate = server::PostgresSchema::migrate}) {}

  void SetUp() override {
    ServingPgFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE device_authorizations, invitation_codes, events, tasks, devices CASCADE");
  }

  void addInvitationCode(const std::string& code, bool used = false, bool revoked = false) const {
    exec("INSERT INTO invitation_codes (code, created_by, max_uses, used_at, revoked_at) VALUES ('" + code +
         "', 'tests', 5, " + (used ? "NOW()" : "NULL") + ", " + (revoked ? "NOW()" : "NULL") + ")");
  }
};

// The application's middleware chain and /health, as the server has them, with the one route
// family a test adds.
class DeviceAccessServerFixture : public DeviceAccessPgFixture {
protected:
  using DeviceAccessPgFixture::serve;

  // Builds the application without a client, lets `addRoutes` register on its router, and starts
  // serving.
  template <class AddRoutes>
  void serve(AddRoutes addRoutes) {
    server::ServerConfig config{.databaseURL = "postgres://unused",
                                .adminToken = "unused",
                                .host = "127.0.0.1",
                                .port = 0,
                                .publicURL = server::kDefaultPublicURL,
                                .serverID = "vorantide",
                                .wechatAppID = "unused",
                                .wechatSecret = "unused"};
    platform::http::Application app = server::buildApplication(config);
    addRoutes(app.router());
    serve(std::move(app));
  }

  // One POST with a JSON body on a fresh connection; `authorization` is the whole field value.
  RawResponse post(const std::string& path, const std::string& body,
                   const std::optional<std::string>& authorization = std::nullopt) {
    return request("POST", path, body, authorization);
  }
};

} // namespace vorantide::testing
