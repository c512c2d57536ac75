/*
 * Serves the complete application for each test and wraps HTTP requests that carry a device's
 * token. SetUp empties the tables, creates the device, then builds and serves the application, in
 * that order, because the token must belong to a device that survives the clearing. Tests derive
 * from the class and call get, post and the other verbs, which all send the token kept from SetUp.
 */
#pragma once

// The server's whole application, as buildApplication assembles it over a real PostgreSQL
// client, served by four I/O threads (serving_pg_fixture.h), and a device with its token.

#include "platform/log/logger.h"
#include "server/app/build_application.h"
#include "server/auth/device_authenticator.h"
#include "server/database/postgres_schema.h"
#include "support/serving_pg_fixture.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vorantide::testing {

inline constexpr const char* kServerID = "routes-test-server";

class ApiPgFixture : public ServingPgFixture {
protected:
  ApiPgFixture()
      : ServingPgFixture({.ioThreads = 4,
                          .pool = {.maxConnections = 40},
                          .logger = platform::log::Logger("PostgreSQL", platform::log::Level::warning),
                          .migrate = server::PostgresSchema::migrate}) {}

  void SetUp() override {
    ServingPgFixture::SetUp();
    // After a skip or a fatal failure there is no database to prepare, so token_ stays empty and
    // nothing is served.
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE tasks, events, task_links, confirmations, device_authorizations, invitation_codes, devices, "
         "project_members, projects, users RESTART IDENTITY CASCADE");
    token_ = newDevice("phone").token;

    server::ServerConfig config{"postgres://unused", "admin-token", "127.0.0.1", 0, server::kDefaultPublicURL,
                                kServerID, "wx-app", "wx-secret"};
    platform::http::Application app = server::buildApplication(config, sharedClient());
    // Has to be set before the application is moved into serve().
    app.options().logLevel = platform::log::Level::critical; // refusals are what these tests make
    serve(std::move(app));
  }

  // Creates the device directly in the database and not through a route, so it works before the
  // server is up and needs no admin token.
  server::NewDevice newDevice(const std::string& name) {
    server::DeviceAuthenticator auth(client());
    return run(auth.createDevice(name));
  }

  // The same as the fixture's device.
  RawResponse get(std::string_view target) { return request("GET", target, std::nullopt, bearer()); }
  RawResponse del(std::string_view target) { return request("DELETE", target, std::nullopt, bearer()); }
  RawResponse post(std::string_view target, std::string body) { return request("POST", target, body, bearer()); }
  RawResponse patch(std::string_view target, std::string body) { return request("PATCH", target, body, bearer()); }
  RawResponse put(std::string_view target, std::string body) { return request("PUT", target, body, bearer()); }

  std::string bearer() const { return "Bearer " + token_; }
  const std::string& token() const { return token_; }

  // The message of an HTTP error answer {"error":{"message":...}}; "" for any other shape.
  static std::string errorMessage(const RawResponse& response) {
    // Text that is not JSON, a missing key and a value of the wrong type all throw, and each of
    // them ends as "".
    try {
      boost::json::value answer = json(response);
      return std::string(answer.at("error").at("message").as_string());
    } catch (const std::exception&) {
      return "";
    }
  }
  // Unlike errorMessage, this throws when the key is missing or its value is not a string.
  static std::string text(const boost::json::value& value, std::string_view key) {
    return std::string(value.as_object().at(key).as_string());
  }

  // Creates a task through the API and returns its id.
  std::string createTask(const std::string& title, const std::string& extraFields = "") {
    // extraFields holds JSON members without a leading comma: "priority":0 becomes ,"priority":0
    // before the closing brace. Neither argument is escaped.
    RawResponse response = post("v1/tasks", R"({"title":")" + title + R"(","body":"b","source":"tests")" +
                                                (extraFields.empty() ? "" : "," + extraFields) + "}");
    // An ASSERT cannot be used in a function that returns a value. After a failed creation the
    // test goes on, and reading the id throws if the answer has none.
    EXPECT_EQ(response.status, 201) << response.body;
    return text(json(response), "id");
  }

  int eventCount() const { return count("SELECT COUNT(*) FROM events"); }

private:
  std::string token_;
};

} // namespace vorantide::testing
