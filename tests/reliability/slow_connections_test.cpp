// Hundreds of connections that hold the server without finishing a request: silent ones, ones
// left idle after an answer, and ones that trickle a head or a body a byte at a time. The server's
// own application (middleware chain, /health) is served in this process with short time-outs, so
// that the test sees them fire; the binary's are a minute and more.

#include "platform/log/logger.h"
#include "server/app/build_application.h"
#include "support/http_test_client.h"
#include "support/test_http_server.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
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

} // namespace
} // namespace vorantide::server
