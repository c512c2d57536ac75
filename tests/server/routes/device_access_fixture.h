#pragma once

// The device-access pieces over a real PostgreSQL: a client on an io_context run by its own
// threads, the migrated schema (device tables emptied before each test), and helpers to run
// coroutines, seed rows and read them back.

#include "platform/http/server.h"
#include "platform/json/codec.h"
#include "platform/log/logger.h"
#include "server/app/build_application.h"
#include "server/database/postgres_schema.h"
#include "support/http_test_client.h"
#include "support/pg_client_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vorantide::testing {

class DeviceAccessPgFixture : public PgClientTest {
protected:
  // Quiet: the client's notices say nothing to these tests.
  DeviceAccessPgFixture()
      : PgClientTest({.ioThreads = 4,
                      .logger = platform::log::Logger("PostgreSQL", platform::log::Level::warning),
                      .migrate = server::PostgresSchema::migrate}) {}

  void SetUp() override {
    PgClientTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE device_authorizations, invitation_codes, events, tasks, devices CASCADE");
  }

  void addInvitationCode(const std::string& code, bool used = false, bool revoked = false) const {
    exec("INSERT INTO invitation_codes (code, created_by, max_uses, used_at, revoked_at) VALUES ('" + code +
         "', 'tests', 5, " + (used ? "NOW()" : "NULL") + ", " + (revoked ? "NOW()" : "NULL") + ")");
  }
};

// The application's middleware chain served on a free loopback port, on the fixture's threads;
// a test adds its route family with `serve`.
class DeviceAccessServerFixture : public DeviceAccessPgFixture {
protected:
  void TearDown() override {
    if (server_) {
      server_->shutdown();
      server_->wait();
      server_.reset();
    }
    DeviceAccessPgFixture::TearDown();
  }

  // Builds the application (middleware and /health as the server has them), lets `addRoutes`
  // register on its router, and starts serving.
  template <class AddRoutes>
  void serve(AddRoutes addRoutes) {
    server::ServerConfig config{"postgres://unused", "unused", "127.0.0.1", 0, server::kDefaultPublicURL,
                                "vorantide", "unused", "unused"};
    platform::http::Application app = server::buildApplication(config);
    app.options().port = 0;
    addRoutes(app.router());
    server_ = std::make_unique<platform::http::Server>(io(), std::move(app));
    server_->start();
  }

  // One POST on a fresh connection; `authorization` is the whole field value when given.
  RawResponse post(const std::string& path, const std::string& body,
                   const std::optional<std::string>& authorization = std::nullopt) {
    HttpTestClient connection(server_->port());
    std::string request = "POST /" + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (authorization) request += "Authorization: " + *authorization + "\r\n";
    request += "\r\n" + body;
    return connection.request(request);
  }

  static boost::json::value parse(const RawResponse& response) { return platform::json::parseJSON(response.body); }

private:
  std::unique_ptr<platform::http::Server> server_;
};

// Collects every log line written while it lives.
class LogLines {
public:
  LogLines() {
    platform::log::setSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { platform::log::resetSink(); }

  std::vector<std::string> containing(std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

} // namespace vorantide::testing
