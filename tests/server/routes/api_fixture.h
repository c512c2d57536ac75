#pragma once

// The server's whole application, as buildApplication assembles it over a real PostgreSQL
// client, served on a free loopback port by four I/O threads, and a device with its token. Tests
// speak plain HTTP/1.1 to it, one connection per request, and see what a device sees.

#include "platform/http/server.h"
#include "platform/json/codec.h"
#include "platform/log/logger.h"
#include "platform/pg/client.h"
#include "platform/pg/pg_test_support.h"
#include "server/app/build_application.h"
#include "server/auth/device_authenticator.h"
#include "server/database/postgres_schema.h"
#include "support/http_test_client.h"
#include "support/test_database.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorantide::testing {

inline constexpr const char* kServerID = "routes-test-server";

class ApiPgFixture : public PgTest {
protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
    client_ = std::make_shared<platform::pg::Client>(io_.get_executor(), settingsFor(db()),
                                                     platform::pg::PoolOptions{.maxConnections = 40},
                                                     platform::log::Logger("PostgreSQL", platform::log::Level::warning));
    static std::set<std::string> migrated; // each suite has its own database
    if (migrated.insert(db().name()).second) run(server::PostgresSchema::migrate(*client_));
    db().exec("TRUNCATE tasks, events, task_links, confirmations, device_authorizations, invitation_codes, devices, "
              "project_members, projects, users RESTART IDENTITY CASCADE");
    token_ = newDevice("phone").token;

    server::ServerConfig config{"postgres://unused", "admin-token", "127.0.0.1", 0, server::kDefaultPublicURL,
                                kServerID, "wx-app", "wx-secret"};
    platform::http::Application app = server::buildApplication(config, client_);
    app.options().port = 0;
    app.options().logLevel = platform::log::Level::critical; // refusals are what these tests make
    server_ = std::make_unique<platform::http::Server>(io_, std::move(app));
    server_->start();
  }

  void TearDown() override {
    if (server_) {
      server_->shutdown();
      server_->wait();
      server_.reset();
    }
    if (client_) boost::asio::post(io_, boost::asio::use_future([this] { client_.reset(); })).get();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(io_, std::move(op), boost::asio::use_future).get();
  }

  server::NewDevice newDevice(const std::string& name) {
    server::DeviceAuthenticator auth(*client_);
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

  std::string scalar(const std::string& sql) const { return db().scalar(sql); }
  int count(const std::string& sql) const { return std::stoi(db().scalar(sql)); }
  int eventCount() const { return count("SELECT COUNT(*) FROM events"); }

private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<platform::pg::Client> client_;
  std::unique_ptr<platform::http::Server> server_;
  std::string token_;
};

} // namespace vorantide::testing
