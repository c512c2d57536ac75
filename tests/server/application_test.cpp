/*
 * Checks the assembled HTTP application from the outside: its error answers, its log lines and its
 * server options. The error tests add a throwing route to the result of buildApplication, run it
 * in a TestHttpServer, send a raw POST through HttpTestClient and compare the exact answer and the
 * single log line captured by LogLines. In those tests the log capture is created before the
 * server, so it is in place when the request is handled and is destroyed after the server. The
 * last two tests start no server and look only at options and level names.
 */
#include "platform/http/http_error.h"
#include "platform/pg/client.h"
#include "server/app/build_application.h"
#include "server/auth/auth_error.h"
#include "server/database/database_deadline.h"
#include "server/database/vorantide_server_error.h"
#include "support/http_test_client.h"
#include "support/log_lines.h"
#include "support/test_http_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorantide::server {
namespace {

namespace http = platform::http;
using testing::HttpTestClient;
using testing::RawResponse;
using testing::TestHttpServer;

ServerConfig testConfig() {
  return ServerConfig{.databaseURL = "postgres://127.0.0.1:1/none",
                      .adminToken = "admin",
                      .host = "127.0.0.1",
                      .port = 8080,
                      .publicURL = kDefaultPublicURL,
                      .serverID = "vorantide",
                      .wechatAppID = "wx",
                      .wechatSecret = "secret"};
}

// The assembled application plus one route that throws whatever the test names.
http::Application withThrowingRoute(std::function<void()> thrower) {
  http::Application app = buildApplication(testConfig());
  // The handler keeps its own copy of thrower, since it runs after this function has returned. A
  // test's lambda may still capture its case by reference, because the server is destroyed at the
  // end of the same loop iteration, before the case goes away.
  app.router().post("v1/throw", [thrower](http::Request&, http::Context&) -> boost::asio::awaitable<http::Response> {
    thrower();
    // The co_return makes the lambda a coroutine, so what thrower throws comes out where the
    // awaitable is awaited and not from the call that creates it.
    co_return http::Response{};
  });
  return app;
}

RawResponse postThrow(std::uint16_t port) {
  HttpTestClient client(port);
  // The body is oversized on purpose: an error that comes before reading it still decides.
  std::string body(2 * 1024 * 1024 + 1, 'x');
  // The body is 2097153 bytes, one more than the maxBodyBytes of 2097152 that the options test
  // expects. The query is part of the target so that the server error test can look for it in the
  // logged path.
  return client.request("POST /v1/throw?x=1 HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body);
}

TEST(Application, HealthAnswersWithoutAuthenticationOrDatabase) {
  // This context is never run and only supplies an executor. It is declared before the client so
  // that it outlives it.
  boost::asio::io_context unused;
  // A client whose database cannot be reached: /health never touches it.
  auto client = std::make_shared<platform::pg::Client>(
      unused.get_executor(), platform::pg::ConnectionSettings{"127.0.0.1", 1, "u", std::nullopt, "none", std::nullopt});
  for (bool withClient : {false, true}) {
    TestHttpServer server(buildApplication(testConfig(), withClient ? client : nullptr));
    RawResponse health = testing::httpGet(server.port(), "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"status":"ok"})");
    EXPECT_EQ(health.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(health.header("Server"), "VorantideServer");
    // Paths are matched with their case, so the upper-case spelling is an unknown route.
    EXPECT_EQ(testing::httpGet(server.port(), "/HEALTH").status, 404);
    // Without a client the task route answers 404, as an unknown path does.
    if (!withClient) {
      EXPECT_EQ(testing::httpGet(server.port(), "/v1/tasks").status, 404);
    }
  }
}

TEST(Application, AuthErrorsAreLoggedThenAnswered401WithExactBytes) {
  struct Case {
    AuthError::Kind kind;
    std::string body;
  };
  for (const Case& c : {Case{AuthError::Kind::missingToken, R"({"error": "Missing authentication token"})"},
                        Case{AuthError::Kind::invalidToken, R"({"error": "Invalid or unknown token"})"},
                        Case{AuthError::Kind::disabledDevice, R"({"error": "Device has been disabled"})"}}) {
    testing::LogLines logs;
    TestHttpServer server(withThrowingRoute([&] { throw AuthError(c.kind); }));
    RawResponse r = postThrow(server.port());
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.reason, "Unauthorized");
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
    // The body is JSON text but goes out without a Content-Type, unlike the answers to
    // VorantideServerError below.
    EXPECT_FALSE(r.hasHeader("Content-Type"));
    EXPECT_TRUE(r.hasHeader("Date"));
    EXPECT_EQ(r.header("Server"), "VorantideServer");
    auto lines = logs.containing("Unhandled request error");
    // ASSERT stops the test here because the next lines index lines[0]. A count of two would mean
    // that one error was logged twice.
    ASSERT_EQ(lines.size(), 1u) << c.body;
    EXPECT_NE(lines[0].find("error [VorantideServer]"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("error.type=VorantideServer.AuthError"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(std::string("error.detail=\"") + AuthError(c.kind).what() + "\""), std::string::npos)
        << lines[0];
  }
}

TEST(Application, ServerErrorsAnswerTheBareMessageAndLogTheDescription) {
  struct Case {
    VorantideServerError error;
    int status;
    std::string reason;
  };
  for (const Case& c : {Case{VorantideServerError::databaseError("连接失败"), 500, "Internal Server Error"},
                        Case{VorantideServerError::notFound("项目不存在"), 404, "Not Found"},
                        Case{VorantideServerError::conflict("already"), 409, "Conflict"}}) {
    testing::LogLines logs;
    TestHttpServer server(withThrowingRoute([&] { throw c.error; }));
    RawResponse r = postThrow(server.port());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.reason, c.reason);
    // The expected body takes the message in unescaped, so a new case whose message holds a quote
    // or a backslash would have to be escaped here first.
    EXPECT_EQ(r.body, R"({"error":{"message":")" + c.error.message() + R"("}})");
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    // The search goes by level and logger label and not by wording, so a second error line under
    // this label would also make the count fail.
    auto lines = logs.containing(" error [VorantideServer]");
    ASSERT_EQ(lines.size(), 1u);
    // Each item is searched for on its own, so the order of the fields in the line is left open.
    for (const std::string& item :
         {std::string("Business logic error"), std::string("request.id="), std::string("request.method=POST"),
          std::string("request.path=\"/v1/throw?x=1\""), std::string("error.type=VorantideServer.VorantideServerError"),
          "error.detail=\"" + c.error.description() + "\""}) {
      EXPECT_NE(lines[0].find(item), std::string::npos) << item << " in " << lines[0];
    }
  }
}

TEST(Application, OtherErrorsPassUnchangedAndAreLogged) {
  struct Case {
    std::function<void()> thrower;
    int status;
    std::string body;
    std::string type;
  };
  // An HttpError keeps its own status and message, while the other types become a 500 with an
  // empty body and show their detail only in the log. Throwing 7 covers a value that does not
  // derive from std::exception and so has no what() to log.
  for (const Case& c : {
           Case{[] { throw http::HttpError(400, "Invalid relation"); }, 400,
                R"({"error":{"message":"Invalid relation"}})", "error.type=vorantide::platform::http::HttpError"},
           Case{[] { throw std::runtime_error("boom"); }, 500, "", "error.type=std::runtime_error"},
           Case{[] { throw DatabaseDeadlineError(std::chrono::milliseconds(400)); }, 500, "",
                "error.type=VorantideServer.DatabaseDeadlineError error.detail=\"the request's database deadline "
                "passed: no answer within 400 ms\""},
           Case{[] { throw 7; }, 500, "", "error.type=int"},
       }) {
    testing::LogLines logs;
    TestHttpServer server(withThrowingRoute(c.thrower));
    RawResponse r = postThrow(server.port());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.hasHeader("Content-Type"), !c.body.empty());
    auto lines = logs.containing("Unhandled request error");
    ASSERT_EQ(lines.size(), 1u) << c.type;
    EXPECT_NE(lines[0].find(c.type), std::string::npos) << lines[0];
  }
}

TEST(Application, ServesWithTheConfiguredAddressAndLimits) {
  ServerConfig config = testConfig();
  config.host = "0.0.0.0";
  config.port = 9123;
  http::Application app = buildApplication(config);
  const http::ServerOptions& o = app.options();
  EXPECT_EQ(o.host, "0.0.0.0");
  EXPECT_EQ(o.port, 9123);
  EXPECT_EQ(o.serverName, "VorantideServer");
  EXPECT_EQ(o.backlog, 256);
  EXPECT_TRUE(o.reuseAddress);
  // The limits are powers of two or multiples of them: 81920 is 80 * 1024, 1048576 is 1024 * 1024
  // and 2097152 is twice that.
  EXPECT_EQ(o.maxHeaderFieldBytes, 81920u);
  EXPECT_EQ(o.maxHeaderBytes, 1048576u);
  EXPECT_EQ(o.maxHeaderFields, 256u);
  EXPECT_EQ(o.maxBodyBytes, 2097152u);
}

TEST(Application, LogLevelIsNamedExactlyOrInfo) {
  using platform::log::Level;
  struct Case {
    std::optional<std::string_view> name;
    Level level;
  };
  // A name must match in case and without blanks, and "warn" is no short form of "warning". No
  // name, an empty one and an unknown one all give info.
  for (const Case& c : {Case{std::nullopt, Level::info}, Case{"trace", Level::trace}, Case{"notice", Level::notice},
                        Case{"critical", Level::critical}, Case{"DEBUG", Level::info}, Case{"warn", Level::info},
                        Case{"", Level::info}, Case{" error", Level::info}}) {
    EXPECT_EQ(http::logLevelFromName(c.name), c.level) << (c.name ? *c.name : "none");
  }
}

} // namespace
} // namespace vorantide::server
