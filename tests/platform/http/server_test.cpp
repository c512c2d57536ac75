#include "platform/http/application.h"
#include "platform/http/descriptor_limit.h"
#include "platform/http/http_error.h"
#include "platform/http/request_logger.h"
#include "support/http_test_client.h"
#include "support/kernel_view.h"
#include "support/test_http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorantide::platform::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestClient;
using testing::RawResponse;
using testing::TestHttpServer;
namespace asio = boost::asio;

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

Response text(std::string body) {
  Response r;
  r.headers.push_back({"Content-Type", "text/plain"});
  r.body = std::move(body);
  return r;
}

// Routes that report what the server handed them.
Application testApplication(ServerOptions options = {}) {
  Application app(std::move(options));
  Router& router = app.router();
  router.get("/echo",
             [](Request& r, Context&) -> asio::awaitable<Response> { co_return text(r.method() + " " + r.target()); });
  router.post("/body", [](Request& r, Context&) -> asio::awaitable<Response> {
    const std::string& body = r.body();
    co_return text(std::to_string(body.size()) + ":" + body.substr(0, 16));
  });
  // Refuses before looking at the body, as authentication does.
  router.post("/guarded", [](Request&, Context&) -> asio::awaitable<Response> {
    throw HttpError(401, "no");
    co_return Response{};
  });
  // Refuses a request without a bearer token, and says so from the head.
  router.post("/token", GuardedHandler{[](Request& r, Context&) -> asio::awaitable<Response> {
                                         if (!r.bearerToken()) throw HttpError(401, "no token");
                                         const std::string& body = r.body();
                                         co_return text(std::to_string(body.size()));
                                       },
                                       [](const Request& r) { return !r.bearerToken().has_value(); }});
  router.get("v1/tasks/:id", [](Request& r, Context&) -> asio::awaitable<Response> {
    co_return text(std::string(r.path()) + " id=" + std::string(r.pathParameter("id").value_or("none")));
  });
  router.del("v1/tasks/:id/links/:linkedID", [](Request& r, Context&) -> asio::awaitable<Response> {
    std::string matched;
    for (const PathParameter& p : r.pathParameters()) {
      matched += p.name + "=" + p.value + " ";
    }
    co_return text(matched);
  });
  router.del("v1/tasks/:id", [](Request&, Context&) -> asio::awaitable<Response> { co_return text("deleted"); });
  router.get("/slow", [](Request& r, Context&) -> asio::awaitable<Response> {
    co_await sleepFor(std::chrono::milliseconds(std::stoi(r.query("ms").value_or("300"))));
    co_return text("slow done");
  });
  router.get("/fail", [](Request& r, Context&) -> asio::awaitable<Response> {
    std::string kind = r.query("kind").value_or("");
    if (kind == "http") throw HttpError(418, "a \"quoted\" message");
    if (kind == "std") throw std::runtime_error("secret detail");
    throw 42;
    co_return Response{};
  });
  return app;
}

// Adds "/held", whose handler signals once it runs and then takes `duration`: a test shuts the
// server down knowing the request is in flight instead of hoping a pause was long enough.
std::shared_future<void> addHeldRoute(Router& router, std::chrono::milliseconds duration) {
  auto entered = std::make_shared<std::promise<void>>();
  auto signalled = std::make_shared<std::atomic<bool>>(false);
  std::shared_future<void> running = entered->get_future().share();
  router.get("/held", [entered, signalled, duration](Request&, Context&) -> asio::awaitable<Response> {
    if (!signalled->exchange(true)) entered->set_value();
    co_await sleepFor(duration);
    co_return text("slow done");
  });
  return running;
}

std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n";
}

std::string post(std::string_view target, const std::string& body, std::string_view extra = "") {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + std::string(extra) + "\r\n" + body;
}

// Sends `bytes` one at a time, 100 ms apart, until the server closes; answers how many went out.
std::size_t trickle(HttpTestClient& client, std::string_view bytes) {
  std::size_t sent = 0;
  for (; sent < bytes.size(); ++sent) {
    if (!client.send(bytes.substr(sent, 1)) || client.closedByPeer(100ms)) break;
  }
  return sent;
}

// The log lines written while it lives.
class LogCapture {
public:
  // `refuse`, when given, makes the sink throw for the lines that contain it, as a failing sink would.
  explicit LogCapture(std::string refuse = {}) {
    log::setSink([this, refuse = std::move(refuse)](std::string_view line) {
      if (!refuse.empty() && line.find(refuse) != std::string_view::npos) throw std::length_error("log sink is full");
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::resetSink(); }

  std::string all() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const std::string& line : lines_) text += line;
    return text;
  }
  std::size_t count(std::string_view part) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
      return line.find(part) != std::string::npos;
    }));
  }

private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(HttpServer, KeepAliveAndPipelinedRequestsAnsweredInOrder) {
  TestHttpServer server(testApplication());
  HttpTestClient client(server.port());
  // Two requests in one packet, then a third on the same connection.
  ASSERT_TRUE(client.send(get("/slow?ms=50") + get("/echo?n=2")));
  RawResponse first = client.read();
  RawResponse second = client.read();
  EXPECT_EQ(first.body, "slow done");
  EXPECT_EQ(second.body, "GET /echo?n=2");
  // A request asking for another protocol is answered as HTTP/1.1 and the connection goes on.
  ASSERT_TRUE(client.send(get("/echo?u=1", "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
                                           "HTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\n") +
                          get("/echo?u=2")));
  EXPECT_EQ(client.read().body, "GET /echo?u=1");
  EXPECT_EQ(client.read().body, "GET /echo?u=2");
  RawResponse third = client.request(post("/body", "hello"));
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(third.body, "5:hello");
  for (const RawResponse* r : {&first, &second, &third}) {
    EXPECT_EQ(r->header("Server"), "VorantideServer");
    EXPECT_TRUE(r->hasHeader("Date"));
    EXPECT_FALSE(r->hasHeader("Connection"));
  }
  EXPECT_FALSE(client.closedByPeer(50ms));
}

TEST(HttpServer, RequestFedOneByteAtATime) {
  TestHttpServer server(testApplication());
  HttpTestClient client(server.port());
  std::string bytes = post("/body", "{\"a\":1}");
  // Each byte goes only once the server has read the one before, so every read holds one byte.
  for (char c : bytes) {
    ASSERT_TRUE(client.send(std::string_view(&c, 1)));
    ASSERT_TRUE(testing::waitUntil([&] { return testing::serverHasReadAll(server.port(), client.localPort()); }))
        << "the server stopped reading";
  }
  RawResponse r = client.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "7:{\"a\":1}");
}

TEST(HttpServer, ChunkedBodyAndExpectContinue) {
  TestHttpServer server(testApplication());
  HttpTestClient client(server.port());
  RawResponse chunked = client.request(
      "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.body, "11:hello world");

  ASSERT_TRUE(client.send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  RawResponse interim = client.read();
  EXPECT_EQ(interim.status, 100);
  RawResponse final = client.request("abcd");
  EXPECT_EQ(final.status, 200);
  EXPECT_EQ(final.body, "4:abcd");
}

TEST(HttpServer, HeadLimitsAnswer431AndClose) {
  TestHttpServer server(testApplication());
  auto withFields = [](int count) {
    std::string extra;
    // "Host" is one field already.
    for (int i = 1; i < count; ++i) extra += "X-F" + std::to_string(i) + ": v\r\n";
    return get("/echo", extra);
  };
  // A field counts its name and its value.
  auto withField = [](std::size_t bytes) { return get("/echo", "X-Big: " + std::string(bytes - 5, 'a') + "\r\n"); };
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  for (const Case& c :
       {Case{"256 fields", withFields(256), 200}, Case{"257 fields", withFields(257), 431},
        Case{"81920-byte field", withField(81920), 200}, Case{"81921-byte field", withField(81921), 431}}) {
    HttpTestClient client(server.port());
    RawResponse r = client.request(c.request);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 431) {
      EXPECT_EQ(r.header("Connection"), "close") << c.name;
      EXPECT_TRUE(client.closedByPeer(2s)) << c.name;
    }
  }
  // The whole head is capped too: 16 fields of 80000 bytes pass 1 MiB.
  std::string extra;
  for (int i = 0; i < 16; ++i) extra += "X-H" + std::to_string(i) + ": " + std::string(80000, 'b') + "\r\n";
  HttpTestClient client(server.port());
  EXPECT_EQ(client.request(get("/echo", extra)).status, 431);
}

TEST(HttpServer, BodyLimitIsRaisedOnlyWhenTheHandlerReadsTheBody) {
  TestHttpServer server(testApplication());
  const std::size_t limit = 2 * 1024 * 1024;
  {
    HttpTestClient client(server.port());
    RawResponse r = client.request(post("/body", std::string(limit, 'x')));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::to_string(limit) + ":" + std::string(16, 'x'));
  }
  struct Case {
    const char* target;
    bool chunked;
    int status;
  };
  for (const Case& c : {Case{"/body", false, 413}, Case{"/body", true, 413}, Case{"/guarded", false, 401}}) {
    HttpTestClient client(server.port());
    std::string body(limit + 1, 'x');
    std::string request;
    if (c.chunked) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx", body.size());
      request = std::string("POST ") + c.target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + size +
                "\r\n" + body + "\r\n0\r\n\r\n";
    } else {
      request = post(c.target, body);
    }
    client.send(request);
    RawResponse r = client.read();
    EXPECT_EQ(r.status, c.status) << c.target << " chunked=" << c.chunked;
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(client.closedByPeer(3s));
  }
}

// A request that cannot succeed is answered as soon as its head is in, its body never read and
// never invited: the client sends the head alone here and still gets its answer, and the
// connection is closed after it.
TEST(HttpServer, RequestsRefusedWhateverTheBodyAreAnsweredFromTheHead) {
  TestHttpServer server(testApplication());
  const std::size_t limit = 2 * 1024 * 1024;
  auto head = [](std::string_view method, std::string_view target, std::string_view fields) {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(fields) + "\r\n";
  };
  char chunkSize[32];
  std::snprintf(chunkSize, sizeof chunkSize, "%zx\r\n", limit + 1);
  struct Case {
    const char* what;
    std::string sent; // the whole of what the client sends
    int status;
  };
  for (const Case& c : {
           Case{"unknown route", head("POST", "/nowhere", "Content-Length: 100000\r\n"), 404},
           Case{"route without the method", head("PUT", "/body", "Content-Length: 100000\r\n"), 405},
           Case{"no token", head("POST", "/token", "Content-Length: 100000\r\n"), 401},
           Case{"no token, chunked", head("POST", "/token", "Transfer-Encoding: chunked\r\n"), 401},
           Case{"no token, continue expected",
                head("POST", "/token", "Content-Length: 100000\r\nExpect: 100-continue\r\n"), 401},
           Case{"announced length over the limit", head("POST", "/body", "Content-Length: 2097153\r\n"), 413},
           Case{"chunked body growing past the limit",
                head("POST", "/body", "Transfer-Encoding: chunked\r\n") + chunkSize + std::string(limit + 1, 'x'), 413},
       }) {
    HttpTestClient client(server.port(), 3s);
    ASSERT_TRUE(client.send(c.sent)) << c.what;
    RawResponse r = client.read();
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.header("Connection"), "close") << c.what;
    EXPECT_TRUE(client.closedByPeer(3s)) << c.what;
  }

  // With a token the body is invited and read as before.
  HttpTestClient client(server.port());
  ASSERT_TRUE(
      client.send(head("POST", "/token", "Authorization: Bearer t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n")));
  EXPECT_EQ(client.read().status, 100);
  RawResponse r = client.request("abc");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "3");
}

// A body must keep to a minimum average rate once a grace is past: one that drips is answered
// 408 and its connection closed; one that takes longer than the grace at a fair rate is served.
TEST(HttpServer, BodiesSlowerThanTheMinimumRateAreAnswered408) {
  ServerOptions options;
  options.bodyGrace = 300ms;
  options.minBodyBytesPerSecond = 100;
  TestHttpServer server(testApplication(options));

  {
    HttpTestClient client(server.port());
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"));
    // 10 bytes a second, until the server answers.
    std::size_t sent = 0;
    while (sent < 100 && !client.peerSpoke(100ms)) {
      if (!client.send("x")) break;
      ++sent;
    }
    RawResponse r = client.read();
    EXPECT_EQ(r.status, 408);
    EXPECT_EQ(r.body, R"({"error":{"message":"Request Timeout"}})");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_LT(sent, 100u);
    EXPECT_GE(std::chrono::steady_clock::now() - started, options.bodyGrace);
    EXPECT_TRUE(client.closedByPeer(3s));
  }
  {
    // 2000 bytes in pieces of 100, 50 ms apart: about a second, far above 100 bytes a second even
    // if the pauses stretch tenfold.
    HttpTestClient client(server.port());
    ASSERT_TRUE(client.send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n"));
    for (int i = 0; i < 20; ++i) {
      ASSERT_FALSE(client.peerSpoke(50ms)) << "answered after " << i * 100 << " bytes";
      ASSERT_TRUE(client.send(std::string(100, 'y')));
    }
    RawResponse r = client.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "2000:" + std::string(16, 'y'));
  }
}

TEST(HttpServer, HTTP10ClosesUnlessKeepAliveIsAsked) {
  TestHttpServer server(testApplication());
  {
    HttpTestClient client(server.port());
    RawResponse r = client.request("GET /echo HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "GET /echo");
    EXPECT_TRUE(client.closedByPeer(2s));
  }
  HttpTestClient client(server.port());
  RawResponse r = client.request("GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(r.header("Connection"), "keep-alive");
  EXPECT_EQ(client.request("GET /echo?again HTTP/1.0\r\n\r\n").body, "GET /echo?again");
}

TEST(HttpServer, MalformedRequestsAnswer400AndClose) {
  TestHttpServer server(testApplication());
  for (std::string bad : {
           std::string("GARBAGE\r\n\r\n"),
           std::string("GET /echo HTTP/1.1\r\nBad Header\r\n\r\n"),
           std::string("GET /echo HTTP/9.9\r\n\r\n"),
           std::string("POST /body HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"),
           std::string("POST /body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"),
           std::string("GET /echo HTTP/1.1\r\nX: a\rb\r\n\r\n"),
       }) {
    HttpTestClient client(server.port());
    RawResponse r = client.request(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8") << bad;
    EXPECT_TRUE(client.closedByPeer(2s)) << bad;
  }
}

TEST(HttpServer, RoutesMatchRawCaseSensitivePiecesAndHandTheirParametersOn) {
  TestHttpServer server(testApplication());
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  for (const Case& c : {
           Case{get("/v1/tasks/VT%2D0001?x=1"), 200, "/v1/tasks/VT%2D0001 id=VT%2D0001"},
           Case{get("/v1/tasks/VT-0001/"), 200, "/v1/tasks/VT-0001/ id=VT-0001"},
           Case{get("//v1//tasks//a+b%20c//"), 200, "//v1//tasks//a+b%20c// id=a+b%20c"},
           Case{get("/v1/tasks/tasks"), 200, "/v1/tasks/tasks id=tasks"},
           Case{"DELETE /v1/tasks/links/links/VT%2D2 HTTP/1.1\r\n\r\n", 200, "id=links linkedID=VT%2D2 "},
           Case{"DELETE //v1/tasks//VT-1/links/VT-2 HTTP/1.1\r\n\r\n", 200, "id=VT-1 linkedID=VT-2 "},
           Case{get("/V1/Tasks/VT-0001"), 404, R"({"error":{"message":"Not Found"}})"},
           Case{get("/v1/tasks"), 404, R"({"error":{"message":"Not Found"}})"},
           Case{get("/v1/t%61sks/VT-1"), 404, R"({"error":{"message":"Not Found"}})"},
           Case{post("/v1/tasks/VT-0001", ""), 405, R"({"error":{"message":"Method Not Allowed"}})"},
           Case{"DELETE /v1/tasks/VT-0001 HTTP/1.1\r\n\r\n", 200, "deleted"},
       }) {
    HttpTestClient client(server.port());
    RawResponse r = client.request(c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.body, c.body) << c.request;
  }
  // No HEAD routes: 405, and a HEAD answer never carries body bytes.
  HttpTestClient client(server.port());
  ASSERT_TRUE(client.send("HEAD /echo HTTP/1.1\r\n\r\n"));
  RawResponse head = client.read(true);
  EXPECT_EQ(head.status, 405);
  EXPECT_NE(head.header("Content-Length"), "0");
  EXPECT_EQ(client.request(get("/echo")).body, "GET /echo");
}

TEST(HttpServer, ErrorsBecomeJSONMessagesOrEmpty500s) {
  TestHttpServer server(testApplication());
  struct Case {
    std::string kind;
    int status;
    std::string body;
    bool json;
  };
  for (const Case& c : {Case{"http", 418, R"({"error":{"message":"a \"quoted\" message"}})", true},
                        Case{"std", 500, "", false}, Case{"int", 500, "", false}}) {
    HttpTestClient client(server.port());
    RawResponse r = client.request(get("/fail?kind=" + c.kind));
    EXPECT_EQ(r.status, c.status) << c.kind;
    EXPECT_EQ(r.body, c.body) << c.kind;
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size())) << c.kind;
    EXPECT_EQ(r.hasHeader("Content-Type"), c.json) << c.kind;
    EXPECT_EQ(r.header("Server"), "VorantideServer");
    EXPECT_TRUE(r.hasHeader("Date"));
    // The connection stays usable after an error.
    EXPECT_EQ(client.request(get("/echo")).status, 200) << c.kind;
  }
}

TEST(HttpServer, IdleAndSlowClientsAreCutOffButSlowHandlersAreNot) {
  ServerOptions options;
  options.idleTimeout = 300ms;
  options.requestTimeout = 400ms;
  TestHttpServer server(testApplication(options));

  HttpTestClient idle(server.port());
  EXPECT_EQ(idle.request(get("/echo")).status, 200);
  EXPECT_TRUE(idle.closedByPeer(3s)); // after 300 ms of keep-alive silence

  HttpTestClient fresh(server.port()); // never sends a byte
  EXPECT_TRUE(fresh.closedByPeer(3s));

  // A request that trickles in: each byte well inside the idle time, the whole (about 3 s) far
  // beyond 400 ms. It must be cut off before its last byte, never answered.
  HttpTestClient slow(server.port());
  std::string bytes = get("/echo");
  std::size_t sent = 0;
  for (; sent < bytes.size(); ++sent) {
    if (!slow.send(std::string_view(&bytes[sent], 1)) || slow.closedByPeer(100ms)) break;
  }
  EXPECT_LT(sent, bytes.size());

  // A handler that takes longer than both time-outs still answers.
  HttpTestClient patient(server.port());
  RawResponse r = patient.request(get("/slow?ms=900"));
  EXPECT_EQ(r.body, "slow done");
}

// The head of a request has a time-out of its own, far shorter here than the whole request's and the
// idle one: a head trickling in is cut off, on a new connection or a kept-alive one, and so is a new
// connection that sends nothing; a body may take the rest of the request's time.
TEST(HttpServer, HeadsMustArriveWithinTheHeaderTimeOut) {
  ServerOptions options;
  options.headerTimeout = 300ms;
  options.requestTimeout = 30s;
  options.idleTimeout = 30s;
  TestHttpServer server(testApplication(options));

  struct Case {
    const char* what;
    std::string before; // sent at once
    bool beforeIsARequest;
    std::string trickled;
    bool answered;
  };
  for (const Case& c : {
           Case{"a head trickling in", "", false, get("/echo"), false},
           Case{"the next head on a kept-alive connection", get("/echo?first"), true, get("/echo?second"), false},
           Case{"a body trickling in (1.2 s)", "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n", false,
                "abcdefghijkl", true},
       }) {
    HttpTestClient client(server.port());
    if (!c.before.empty()) {
      ASSERT_TRUE(client.send(c.before)) << c.what;
    }
    if (c.beforeIsARequest) {
      EXPECT_EQ(client.read().body, "GET /echo?first") << c.what;
    }
    std::size_t sent = trickle(client, c.trickled);
    if (c.answered) {
      EXPECT_EQ(sent, c.trickled.size()) << c.what;
      EXPECT_EQ(client.read().body, "12:abcdefghijkl") << c.what;
    } else {
      EXPECT_LT(sent, c.trickled.size()) << c.what;
    }
  }

  HttpTestClient silent(server.port());
  EXPECT_TRUE(silent.closedByPeer(10s)) << "a new connection may wait as long as an idle one";
}

// Beyond its cap, when every connection it holds is at work on a request (none waits for one that
// it could close to make room), the server closes a new connection as soon as it accepts it, and
// says so once however many it closes; the requests at work are answered, and new connections are
// taken again once some have ended.
TEST(HttpServer, ConnectionsBeyondTheCapAreClosedAtOnceWhileAllAreAtWork) {
  LogCapture log;
  ServerOptions options;
  options.maxConnections = 20;
  options.headerTimeout = 60s;
  options.requestTimeout = 60s;
  options.idleTimeout = 60s;
  Application app = testApplication(options);
  auto atWork = std::make_shared<std::atomic<int>>(0);
  auto released = std::make_shared<std::atomic<bool>>(false);
  app.router().get("/held", [atWork, released](Request&, Context&) -> asio::awaitable<Response> {
    ++*atWork;
    while (!*released) co_await sleepFor(5ms);
    co_return text("held");
  });
  TestHttpServer server(std::move(app));
  // The held handlers end before the server waits for them to stop.
  struct Release {
    std::shared_ptr<std::atomic<bool>> released;
    ~Release() { *released = true; }
  } release{released};
  EXPECT_EQ(server.server().maxConnections(), 20u);

  std::vector<std::unique_ptr<HttpTestClient>> held;
  for (int i = 0; i < 20; ++i) {
    held.push_back(std::make_unique<HttpTestClient>(server.port()));
    ASSERT_TRUE(held.back()->send(get("/held")));
  }
  ASSERT_TRUE(testing::waitUntil([&] { return *atWork == 20; }));
  for (int i = 0; i < 5; ++i) {
    HttpTestClient beyond(server.port());
    beyond.send(get("/echo"));
    EXPECT_TRUE(beyond.closedByPeer(10s)) << "connection " << i << " beyond the cap was kept";
  }
  *released = true;
  for (auto& client : held) EXPECT_EQ(client->read().body, "held");
  EXPECT_EQ(log.count("warning [VorantideServer] Connection limit reached, closing new connections until some end "
                      "maxConnections=20"),
            1u)
      << log.all();

  held.clear();
  // The server notices the closed connections in its own time; until then new ones are closed.
  bool served = false;
  for (auto until = std::chrono::steady_clock::now() + 20s; !served && std::chrono::steady_clock::now() < until;) {
    try {
      served = testing::httpGet(server.port(), "/echo").status == 200;
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(log.count("Too many open files"), 0u) << log.all();
}

// The time left on each timerfd of this process (its I/O contexts wait for their timers through
// one each), read from /proc/self/fdinfo. The files are opened at once, so they can be read again
// with no descriptor left. A timer only runs down between two settings, so a rise means it was set
// anew.
class TimerFdsLeft {
public:
  TimerFdsLeft() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ignored;
      if (std::filesystem::read_symlink(entry.path(), ignored) != "anon_inode:[timerfd]") continue;
      int fd = ::open(("/proc/self/fdinfo/" + entry.path().filename().string()).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) info_.push_back(fd);
    }
  }
  ~TimerFdsLeft() {
    for (int fd : info_) ::close(fd);
  }
  TimerFdsLeft(const TimerFdsLeft&) = delete;
  TimerFdsLeft& operator=(const TimerFdsLeft&) = delete;

  // Nanoseconds left per timerfd, 0 when disarmed or unreadable.
  std::vector<long long> left() const {
    static constexpr std::string_view kField = "it_value: (";
    std::vector<long long> values;
    for (int fd : info_) {
      char text[1024];
      ssize_t n = ::pread(fd, text, sizeof text, 0);
      std::string_view info(text, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      long long seconds = 0, nanoseconds = 0;
      if (auto at = info.find(kField); at != std::string_view::npos) {
        std::sscanf(std::string(info.substr(at + kField.size(), 48)).c_str(), "%lld, %lld", &seconds, &nanoseconds);
      }
      values.push_back(seconds * 1'000'000'000LL + nanoseconds);
    }
    return values;
  }

private:
  std::vector<int> info_;
};

// Out of descriptors for want of something other than connections: the listener leaves the
// connection queued, says so once however often it tries again, and takes it once descriptors are
// free.
TEST(HttpServer, AcceptingWithoutDescriptorsWaitsAndSaysSoOnce) {
#ifdef VORANTIDE_SANITIZE_UNDEFINED
  // UBSan's vptr check probes memory through a pipe it opens on the spot; with every descriptor
  // taken the probe fails and it reports a sound virtual call as an invalid object.
  GTEST_SKIP() << "UBSan needs free descriptors of its own";
#endif
  LogCapture log;
  ServerOptions options;
  options.maxConnections = 1000;
  TestHttpServer server(testApplication(options));
  const TimerFdsLeft timers;
  int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(waiting, 0);
  timeval patience{10, 0};
  ::setsockopt(waiting, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);

  // Lower the soft limit a little above what is open (the hard one stays, so it can be restored),
  // then take every descriptor left.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = std::min<rlim_t>(before.rlim_cur, openDescriptorCount() + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection on its own; the server cannot take it yet.
  ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string request = get("/echo?waited");
  ASSERT_EQ(::send(waiting, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  for (auto until = std::chrono::steady_clock::now() + 20s;
       log.count("Cannot accept a connection") == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  // Several more attempts fail meanwhile (one every 100 ms); none adds a line. Each failed attempt
  // sets the pause, and nothing else sets a timer meanwhile.
  std::vector<long long> lastLeft = timers.left();
  int pausesSet = 0;
  EXPECT_TRUE(testing::waitUntil([&] {
    std::vector<long long> left = timers.left();
    for (std::size_t i = 0; i < left.size(); ++i) pausesSet += left[i] > lastLeft[i] ? 1 : 0;
    lastLeft = std::move(left);
    return pausesSet >= 5;
  })) << "the listener stopped trying";
  for (int fd : taken) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

  char answer[256];
  std::string received;
  while (received.find("GET /echo?waited") == std::string::npos) {
    ssize_t n = ::recv(waiting, answer, sizeof answer, 0);
    if (n <= 0) break;
    received.append(answer, static_cast<std::size_t>(n));
  }
  ::close(waiting);
  EXPECT_NE(received.find("GET /echo?waited"), std::string::npos) << received;
  EXPECT_EQ(log.count("warning [VorantideServer] Cannot accept a connection error=\"Too many open files\""), 1u)
      << log.all();
}

// Whatever escapes a connection's coroutine is logged with its type and description (here the log
// sink itself fails while the connection records an internal error).
TEST(HttpServer, AnExceptionEndingAConnectionIsLogged) {
  LogCapture log("Internal error answered 500");
  {
    TestHttpServer server(testApplication());
    HttpTestClient client(server.port());
    ASSERT_TRUE(client.send(get("/fail?kind=std")));
    EXPECT_TRUE(client.closedByPeer(10s));
  }
  EXPECT_EQ(log.count("error [VorantideServer] Connection ended by an exception error.type=std::length_error "
                      "error.detail=\"log sink is full\""),
            1u)
      << log.all();
}

TEST(HttpServer, GracefulShutdownFinishesRequestsInFlight) {
  Application app = testApplication();
  std::shared_future<void> held = addHeldRoute(app.router(), 300ms);
  auto server = std::make_unique<TestHttpServer>(app);
  std::uint16_t port = server->port();
  HttpTestClient idle(port);
  EXPECT_EQ(idle.request(get("/echo")).status, 200);
  HttpTestClient busy(port);
  ASSERT_TRUE(busy.send(get("/held")));
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);

  auto stopped = std::async(std::launch::async, [&] { server.reset(); });
  EXPECT_TRUE(idle.closedByPeer(2s));
  RawResponse r = busy.read();
  EXPECT_EQ(r.body, "slow done");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(busy.closedByPeer(2s));
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_THROW(HttpTestClient{port}, std::runtime_error);
}

// Connections spread over contexts of one thread each, the listener on another: requests on several
// connections at once, a handler resuming from work done on the listener's context, and a graceful
// stop that still drains the request in flight.
TEST(HttpServer, ConnectionsOnContextsOfTheirOwn) {
  asio::io_context listener;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::io_context*> raw;
  for (int i = 0; i < 2; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    raw.push_back(contexts.back().get());
  }
  Application app = testApplication();
  app.options().host = "127.0.0.1";
  app.options().port = 0;
  // As a handler awaiting the database does: the work runs on the listener's context, and the
  // handler must carry on on its connection's thread.
  app.router().get("/elsewhere", [&listener](Request&, Context&) -> asio::awaitable<Response> {
    std::thread::id before = std::this_thread::get_id();
    co_await asio::co_spawn(listener, sleepFor(5ms), asio::use_awaitable);
    co_return text(before == std::this_thread::get_id() ? "same thread" : "moved");
  });
  std::shared_future<void> held = addHeldRoute(app.router(), 300ms);
  auto server = std::make_unique<Server>(listener, app, raw);
  server->start();
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  work.push_back(asio::make_work_guard(listener));
  threads.emplace_back([&] { listener.run(); });
  for (auto& c : contexts) {
    work.push_back(asio::make_work_guard(*c));
    threads.emplace_back([io = c.get()] { io->run(); });
  }
  std::uint16_t port = server->port();

  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 6; ++i) {
    answers.push_back(std::async(std::launch::async, [port, i] {
      HttpTestClient client(port);
      std::string seen;
      for (int round = 0; round < 3; ++round) {
        client.send(get("/echo?c=" + std::to_string(i)) + get("/elsewhere"));
        std::string first = client.read().body;
        std::string second = client.read().body;
        seen += first + "|" + second + ";";
      }
      return seen;
    }));
  }
  for (int i = 0; i < 6; ++i) {
    std::string one = "GET /echo?c=" + std::to_string(i) + "|same thread;";
    EXPECT_EQ(answers[i].get(), one + one + one);
  }

  HttpTestClient idle(port);
  EXPECT_EQ(idle.request(get("/echo")).status, 200);
  HttpTestClient busy(port);
  ASSERT_TRUE(busy.send(get("/held")));
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  auto stopped = std::async(std::launch::async, [&] {
    server->shutdown();
    server->wait();
  });
  EXPECT_TRUE(idle.closedByPeer(2s));
  RawResponse r = busy.read();
  EXPECT_EQ(r.body, "slow done");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
  server.reset();
  work.clear();
  for (auto& t : threads) t.join();
}

TEST(HttpServer, RequestLoggerLinesCarryMethodPathAndId) {
  std::vector<std::string> lines;
  std::mutex mutex;
  log::setSink([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  {
    Application app = testApplication();
    app.router().addMiddleware(std::make_shared<RequestLoggerMiddleware>());
    TestHttpServer server(app);
    HttpTestClient client(server.port());
    client.request(get("/echo?a=1", "Authorization: Bearer secret-token\r\n"));
  }
  log::resetSink();
  std::string all;
  for (auto& l : lines) all += l;
  EXPECT_NE(all.find("info [VorantideServer] Request request.id="), std::string::npos) << all;
  EXPECT_NE(all.find("request.method=GET request.path=\"/echo?a=1\""), std::string::npos) << all;
  EXPECT_EQ(all.find("secret-token"), std::string::npos) << all;
}

} // namespace
} // namespace vorantide::platform::http
