// The HTTP server's time-outs: a head that trickles, a body slower than the minimum rate (408), an
// answer read slower than the minimum rate, an idle or slow client cut off while a slow handler is
// not.

#include "server_test_support.h"

#include "support/slow_reader.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

namespace vorantide::platform::http {
namespace {

using namespace server_test;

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

// An answer must be taken at a minimum rate once it no longer fits the socket buffers: a client
// that stops reading is closed a grace after it stopped, the rest of its answer unsent, and one
// that reads steadily above the rate gets all of it, however long that takes beyond the grace.
TEST(HttpServer, AnswersTakenSlowerThanTheMinimumRateAreCutOff) {
  ServerOptions options;
  options.answerGrace = 500ms;
  options.minAnswerBytesPerSecond = 64 << 10;
  constexpr std::size_t kLarge = 8 << 20; // more than both ends' socket buffers take at once
  Application app = testApplication(options);
  auto large = std::make_shared<const std::string>(kLarge, 'z');
  app.router().get("/large", [large](Request&, Context&) -> asio::awaitable<Response> { co_return text(*large); });
  TestHttpServer server(std::move(app));

  {
    testing::SlowReader stopped(server.port());
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(stopped.send(get("/large")));
    const std::size_t first = stopped.receive(1 << 16);
    EXPECT_GT(first, 0u);
    ASSERT_TRUE(testing::waitUntil([&] { return server.server().connectionCount() == 0; }, 20s))
        << "a client that stopped reading was kept";
    EXPECT_GE(std::chrono::steady_clock::now() - asked, options.answerGrace);
    EXPECT_LT(first + stopped.drain(), kLarge);
  }
  {
    // 64 KiB every 20 ms: about 3 MiB a second, far above 64 KiB a second even if the pauses
    // stretch tenfold, for more than twice the grace.
    testing::SlowReader steady(server.port());
    ASSERT_TRUE(steady.send(get("/large")));
    std::size_t got = 0;
    for (std::size_t n = 1; n > 0 && got < kLarge; got += n) {
      n = steady.receive(1 << 16);
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(got, kLarge);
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

} // namespace
} // namespace vorantide::platform::http
