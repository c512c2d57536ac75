// Hundreds of connections that hold the server without finishing a request: silent ones, ones
// left idle after an answer, and ones that trickle a head or a body a byte at a time. The server's
// own application (middleware chain, /health) is served in this process with short time-outs, so
// that the test sees them fire; the binary's are a minute and more.

#include "platform/log/logger.h"
#include "server/app/build_application.h"
#include "support/http_test_client.h"
#include "support/kernel_view.h"
#include "support/log_lines.h"
#include "support/test_http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorantide::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::HttpTestClient;
using testing::TestHttpServer;

constexpr int kSilent = 200;
constexpr int kIdleAfterAnswer = 50;
constexpr int kSlowHead = 50;
constexpr int kSlowBody = 20;
constexpr auto kIdleTimeout = 3s;
constexpr auto kRequestTimeout = 4s;

// Room for a client socket and its server side per connection, whatever the soft limit is.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

platform::http::Application application() {
  ServerConfig config;
  platform::http::Application app = buildApplication(config);
  app.options().idleTimeout = kIdleTimeout;
  app.options().requestTimeout = kRequestTimeout;
  return app;
}

// A client sending its request one byte per tick, never reaching the end of it.
struct Trickler {
  std::unique_ptr<HttpTestClient> client;
  std::string bytes;
  std::size_t sent = 0;
  bool closed = false;
};

TEST(SlowConnections, HundredsHeldOpenNeitherStarveOthersNorOutliveTheTimeouts) {
  raiseDescriptorLimit();
  platform::log::setSink([](std::string_view) {});
  TestHttpServer server(application());
  const std::uint16_t port = server.port();
  const auto opened = Clock::now();

  std::vector<std::unique_ptr<HttpTestClient>> silent;
  for (int i = 0; i < kSilent; ++i) silent.push_back(std::make_unique<HttpTestClient>(port));
  std::vector<std::unique_ptr<HttpTestClient>> idle;
  for (int i = 0; i < kIdleAfterAnswer; ++i) {
    idle.push_back(std::make_unique<HttpTestClient>(port));
    ASSERT_EQ(idle.back()->request("GET /health HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
  }
  std::vector<Trickler> slow;
  for (int i = 0; i < kSlowHead; ++i) {
    slow.push_back({std::make_unique<HttpTestClient>(port),
                    "GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(4000, 'a') + "\r\n\r\n"});
  }
  for (int i = 0; i < kSlowBody; ++i) {
    slow.push_back({std::make_unique<HttpTestClient>(port),
                    "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 4000\r\n\r\n" + std::string(4000, '{')});
  }

  // Each trickler sends a byte every 100 ms, well inside the idle time-out, until it is cut off.
  // A byte coming back instead of the close (an answer to an unfinished request) keeps it from
  // counting as closed.
  std::atomic<bool> stop{false};
  std::atomic<int> cutOff{0};
  std::thread trickle([&] {
    while (!stop) {
      for (Trickler& t : slow) {
        if (t.closed) continue;
        if (t.client->closedByPeer(0ms) || !t.client->send(std::string_view(&t.bytes[t.sent], 1))) {
          t.closed = true;
          ++cutOff;
          continue;
        }
        ++t.sent;
      }
      std::this_thread::sleep_for(100ms);
    }
  });

  // Meanwhile other clients are served: on fresh connections and on one kept alive.
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(testing::httpGet(port, "/health").status, 200);
  }
  HttpTestClient regular(port);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(regular.request("GET /health HTTP/1.1\r\nHost: x\r\n\r\n").body, R"({"status":"ok"})");
  }
  // They were served while every held connection was still open.
  ASSERT_LT(Clock::now() - opened, kIdleTimeout) << "the machine is too slow for this test's time-outs";
  int openNow = 0;
  for (auto& c : silent) openNow += c->closedByPeer(0ms) ? 0 : 1;
  EXPECT_EQ(openNow, kSilent);

  // Every held connection is let go at its time-out, and not much later.
  const auto deadline = opened + kRequestTimeout + 5s;
  auto remaining = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(deadline - Clock::now(), Clock::duration(0)));
  };
  int silentClosed = 0;
  for (auto& c : silent) silentClosed += c->closedByPeer(remaining()) ? 1 : 0;
  EXPECT_EQ(silentClosed, kSilent);
  int idleClosed = 0;
  for (auto& c : idle) idleClosed += c->closedByPeer(remaining()) ? 1 : 0;
  EXPECT_EQ(idleClosed, kIdleAfterAnswer);
  while (Clock::now() < deadline && cutOff < kSlowHead + kSlowBody) std::this_thread::sleep_for(100ms);
  stop = true;
  trickle.join();
  const auto freed = Clock::now() - opened;
  EXPECT_GE(freed, kIdleTimeout) << "connections were cut off before their time-out";

  int slowClosed = 0;
  for (Trickler& t : slow) {
    slowClosed += t.closed ? 1 : 0;
    EXPECT_LT(t.sent, t.bytes.size());
  }
  EXPECT_EQ(slowClosed, kSlowHead + kSlowBody);
  // The server still serves once they are gone.
  EXPECT_EQ(testing::httpGet(port, "/health").status, 200);
  platform::log::resetSink();
}

// Slow heads and slow bodies fill the cap, and those cut off come back at once. Each new client
// makes room by closing the head that has waited longest: new clients are all answered, the oldest
// heads go first, and a body still arriving (the rate is off here, so every body keeps to it), a
// request at work and an answer being written are never cut off.
TEST(SlowConnections, AtTheCapTheLongestWaitingMakeRoomAndRequestsAtWorkAreKept) {
  raiseDescriptorLimit();
  testing::LogLines log;
  constexpr std::size_t kCap = 60;
  constexpr std::size_t kLargeAnswer = 32 << 20; // more than the socket buffers of both ends hold
  ServerConfig config;
  platform::http::Application app = buildApplication(config);
  app.options().maxConnections = kCap;
  // Nothing is cut off by a time-out or a minimum rate while the test runs.
  app.options().headerTimeout = app.options().requestTimeout = app.options().idleTimeout = 300s;
  app.options().minBodyBytesPerSecond = 0;
  app.options().minAnswerBytesPerSecond = 0;
  auto atWork = std::make_shared<std::atomic<int>>(0);
  auto released = std::make_shared<std::atomic<bool>>(false);
  app.router().get("/held",
                   [atWork, released](platform::http::Request&,
                                      platform::http::Context&) -> boost::asio::awaitable<platform::http::Response> {
                     ++*atWork;
                     boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
                     while (!*released) {
                       timer.expires_after(5ms);
                       auto asTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
                       co_await timer.async_wait(asTuple);
                     }
                     co_return platform::http::Response::json(R"({"held":"done"})");
                   });
  app.router().get("/large",
                   [atWork](platform::http::Request&,
                            platform::http::Context&) -> boost::asio::awaitable<platform::http::Response> {
                     ++*atWork;
                     co_return platform::http::Response::json(std::string(kLargeAnswer, ' '));
                   });
  app.router().post("/upload",
                    [](platform::http::Request& request,
                       platform::http::Context&) -> boost::asio::awaitable<platform::http::Response> {
                      co_return platform::http::Response::json(std::to_string(request.body().size()));
                    });
  TestHttpServer server(std::move(app));
  // Whatever happens, the held handler ends before the server waits for it to stop.
  struct Release {
    std::shared_ptr<std::atomic<bool>> released;
    ~Release() { *released = true; }
  } release{released};
  const std::uint16_t port = server.port();
  auto held = [&] { return server.server().connectionCount(); };

  // The two oldest connections: a request at work, and one whose answer the client does not read.
  HttpTestClient working(port, 60s);
  ASSERT_TRUE(working.send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n"));
  HttpTestClient writing(port, 60s);
  ASSERT_TRUE(writing.send("GET /large HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(testing::waitUntil([&] { return *atWork == 2; }));

  // The rest of the cap, one at a time so that they are taken in order: heads and bodies that have
  // only begun.
  auto start = [&](std::size_t i) {
    auto client = std::make_unique<HttpTestClient>(port);
    client->send(i % 2 == 0 ? std::string("GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: a")
                            : std::string("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n{"));
    return client;
  };
  std::vector<std::unique_ptr<HttpTestClient>> slow;
  for (std::size_t i = 0; i < kCap - 2; ++i) {
    slow.push_back(start(i));
    ASSERT_TRUE(testing::waitUntil([&] { return held() == i + 3; })) << held();
  }

  // New clients, each kept: every one is answered, and the slow heads go in the order they came.
  constexpr std::size_t kKept = 10;
  std::vector<std::unique_ptr<HttpTestClient>> kept;
  for (std::size_t i = 0; i < kKept; ++i) {
    kept.push_back(std::make_unique<HttpTestClient>(port));
    int status = 0;
    try {
      status = kept.back()->request("GET /health HTTP/1.1\r\nHost: x\r\n\r\n").status;
    } catch (const std::runtime_error&) {
      // Closed without an answer.
    }
    ASSERT_EQ(status, 200) << "new client " << i;
  }
  for (std::size_t i = 0; i < slow.size(); ++i) {
    if (i % 2 == 0 && i / 2 < kKept) {
      EXPECT_TRUE(slow[i]->closedByPeer(10s)) << "slow client " << i << " was kept";
    } else {
      EXPECT_FALSE(slow[i]->closedByPeer(0ms)) << "slow client " << i << " was cut off out of turn";
    }
  }

  // Now those cut off come back at once, and all keep adding a byte now and then.
  std::atomic<bool> stop{false};
  std::atomic<int> returned{0};
  std::atomic<int> bodiesCutOff{0};
  std::thread trickle([&] {
    while (!stop) {
      for (std::size_t i = 0; i < slow.size(); ++i) {
        if (slow[i]->peerSpoke(0ms) || !slow[i]->send("a")) {
          slow[i] = start(i);
          ++returned;
          if (i % 2 == 1) ++bodiesCutOff;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  // Once those cut off are back, each return cuts off the next oldest head, which returns in turn.
  EXPECT_TRUE(testing::waitUntil([&] { return returned >= static_cast<int>(kKept); }));
  int served = 0;
  for (int i = 0; i < 40; ++i) {
    try {
      served += testing::httpGet(port, "/health").status == 200 ? 1 : 0;
    } catch (const std::runtime_error&) {
      // Closed without an answer.
    }
  }
  stop = true;
  trickle.join();
  EXPECT_EQ(served, 40);
  EXPECT_EQ(bodiesCutOff, 0);

  // The request at work and the answer being written were never cut off.
  *released = true;
  testing::RawResponse answer = working.read();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"held":"done"})");
  answer = writing.read();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body.size(), kLargeAnswer);
  // Said once; no new client was turned away.
  EXPECT_EQ(log.containing("Connection limit reached").size(), 1u);
  EXPECT_EQ(log.containing("closing new connections").size(), 0u);
}

} // namespace
} // namespace vorantide::server
