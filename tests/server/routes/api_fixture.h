#pragma once

// The server's whole application, as buildApplication assembles it over a real PostgreSQL
// client, served on a free loopback port by four I/O threads, and a device with its token. Tests
// speak plain HTTP/1.1 to it, one connection per request, and see what a device sees.

#include "platform/http/server.h"
#include "platform/json/codec.h"
#include "platform/log/logger.h"
#include "server/app/build_application.h"
#include "server/auth/device_authenticator.h"
#include "server/database/postgres_schema.h"
#include "support/http_test_client.h"
#include "support/pg_client_fixture.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorantide::testing {

inline constexpr const char* kServerID = "routes-test-server";

class ApiPgFixture : public PgClientTest {
protected:
  ApiPgFixture()
      : PgClientTest({.ioThreads = 4,
                      .pool = {.maxConnections = 40},
                      .logger = platform::log::Logger("PostgreSQL", platform::log::Level::warning),
                      .migrate = server::PostgresSchema::migrate}) {}

  void SetUp() override {
    PgClientTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE tasks, events, task_links, confirmations, device_authorizations, invitation_codes, devices, "
         "project_members, projects, users RESTART IDENTITY CASCADE");
    token_ = newDevice("phone").token;

    server::ServerConfig config{"postgres://unused", "admin-token", "127.0.0.1", 0, server::kDefaultPublicURL,
                                kServerID, "wx-app", "wx-secret"};
    platform::http::Application app = server::buildApplication(config, sharedClient());
    app.options().port = 0;
    app.options().logLevel = platform::log::Level::critical; // refusals are what these tests make
    server_ = std::make_unique<platform::http::Server>(io(), std::move(app));
    server_->start();
  }

  // The server, and the application holding the client with it, go before the client.
  void TearDown() override {
    if (server_) {
      server_->shutdown();
      server_->wait();
      server_.reset();
    }
    PgClientTest::TearDown();
  }

  server::NewDevice newDevice(const std::string& name) {
    server::DeviceAuthenticator auth(client());
    return run(auth.createDevice(name));
  }

  // One request on a fresh connection. `authorization` is the whole "Authorization" value, none
  // to send no such field; `extraHeaders` are whole lines ending in CRLF.
  RawResponse request(std::string_view method, std::string_view target, std::optional<std::string> body,
                      std::optional<std::string> authorization, std::string_view extraHeaders = {}) {
    HttpTestClient connection(server_->port());
    std::string text = std::string(method) + " /" + std::string(target) +
                       " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    if (authorization) text += "Authorization: " + *authorization + "\r\n";
    if (body) text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
    text += extraHeaders;
    text += "\r\n";
    if (body) text += *body;
    return connection.request(text);
  }

  // The same as the fixture's device.
  RawResponse get(std::string_view target) { return request("GET", target, std::nullopt, bearer()); }
  RawResponse del(std::string_view target) { return request("DELETE", target, std::nullopt, bearer()); }
  RawResponse post(std::string_view target, std::string body) { return request("POST", target, body, bearer()); }
  RawResponse patch(std::string_view target, std::string body) { return request("PATCH", target, body, bearer()); }
  RawResponse put(std::string_view target, std::string body) { return request("PUT", target, body, bearer()); }

  std::string bearer() const { return "Bearer " + token_; }
  const std::string& token() const { return token_; }

  static boost::json::value json(const RawResponse& response) { return platform::json::parseJSON(response.body); }
  static boost::json::value json(std::string_view text) { return platform::json::parseJSON(text); }
  // The message of an HTTP error answer {"error":{"message":...}}; "" for any other shape.
  static std::string errorMessage(const RawResponse& response) {
    try {
      boost::json::value answer = json(response);
      return std::string(answer.at("error").at("message").as_string());
    } catch (const std::exception&) {
      return "";
    }
  }
  static std::string text(const boost::json::value& value, std::string_view key) {
    return std::string(value.as_object().at(key).as_string());
  }

  // Creates a task through the API and returns its id.
  std::string createTask(const std::string& title, const std::string& extraFields = "") {
    RawResponse response = post("v1/tasks", R"({"title":")" + title + R"(","body":"b","source":"tests")" +
                                                (extraFields.empty() ? "" : "," + extraFields) + "}");
    EXPECT_EQ(response.status, 201) << response.body;
    return text(json(response), "id");
  }

  int eventCount() const { return count("SELECT COUNT(*) FROM events"); }

private:
  std::unique_ptr<platform::http::Server> server_;
  std::string token_;
};

} // namespace vorantide::testing
