// Clients that announce a body and drip it a byte at a time, as many as the server takes
// connections, against the server's own application with its default time-outs and body rate.
// Those without a token are refused from their heads and let go; those with one (unchecked until
// the body is in) are answered 408 once their body falls behind. Neither kind keeps new clients
// out for the minute a request may take.

#include "platform/log/logger.h"
#include "server/app/build_application.h"
#include "server/database/postgres_schema.h"
#include "support/http_test_client.h"
#include "support/serving_pg_fixture.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorantide::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::HttpTestClient;

constexpr std::size_t kMaxConnections = 300;
constexpr std::size_t kWithToken = 50;
constexpr int kProbes = 40;

// Room for a client socket and its server side per connection, whatever the soft limit is.
bool raiseDescriptorLimit(rlim_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur >= needed;
}

class SlowBodiesPgTest : public testing::ServingPgFixture {
protected:
  SlowBodiesPgTest()
      : ServingPgFixture({.ioThreads = 4, .pool = {.maxConnections = 4}, .migrate = PostgresSchema::migrate}) {}
};

// A client dripping its body, until the server answers it.
struct Dripper {
  std::unique_ptr<HttpTestClient> client;
  bool withToken = false;
  int status = 0; // the answer's; -1 when the connection ended without one
  Clock::time_point answeredAt{};
};

TEST_F(SlowBodiesPgTest, DrippedBodiesNeitherHoldTheConnectionCapNorKeepNewClientsOut) {
  if (!raiseDescriptorLimit(3 * kMaxConnections))
    GTEST_SKIP() << "the test needs " << 3 * kMaxConnections << " descriptors";
  platform::log::setSink([](std::string_view) {});
  ServerConfig config{.databaseURL = "postgres://unused", .adminToken = "admin-token", .host = "127.0.0.1", .port = 0};
  platform::http::Application app = buildApplication(config, sharedClient());
  app.options().maxConnections = kMaxConnections;
  const auto grace = app.options().bodyGrace;
  serve(std::move(app));
  const std::uint16_t port = this->port();

  // The cap filled at once: each sends its head and a first byte of a 100 kB body.
  const auto opened = Clock::now();
  std::vector<Dripper> drippers(kMaxConnections);
  for (std::size_t i = 0; i < drippers.size(); ++i) {
    Dripper& d = drippers[i];
    d.withToken = i < kWithToken;
    d.client = std::make_unique<HttpTestClient>(port);
    std::string head =
        "POST /v1/tasks HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n";
    if (d.withToken) head += "Authorization: Bearer not-checked-before-the-body\r\n";
    ASSERT_TRUE(d.client->send(head + "\r\n{"));
  }

  // A byte every 200 ms from each, until it is answered; the answer is read as it comes.
  std::mutex mutex;
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    while (!stop) {
      std::size_t open = 0;
      for (Dripper& d : drippers) {
        std::lock_guard lock(mutex);
        if (d.status != 0) continue;
        if (d.client->peerSpoke(0ms)) {
          try {
            d.status = d.client->read().status;
          } catch (const std::exception&) {
            d.status = -1;
          }
          d.answeredAt = Clock::now();
          d.client.reset();
          continue;
        }
        ++open;
        d.client->send("\"");
      }
      if (open == 0) break;
      std::this_thread::sleep_for(200ms);
    }
  });
  auto answered = [&](bool withToken) {
    std::lock_guard lock(mutex);
    std::size_t count = 0;
    for (const Dripper& d : drippers) count += d.withToken == withToken && d.status != 0 ? 1 : 0;
    return count;
  };
  auto waitUntil = [&](auto condition, Clock::time_point deadline) {
    while (!condition() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return condition();
  };

  // Those without a token are answered from their heads; those with one still hold their
  // connections (their grace runs) while new clients are served.
  EXPECT_TRUE(waitUntil([&] { return answered(false) == kMaxConnections - kWithToken; }, opened + 10s));
  int served = 0;
  Clock::duration slowest{};
  for (int i = 0; i < kProbes; ++i) {
    const auto sent = Clock::now();
    try {
      served += testing::httpGet(port, "/health").status == 200 ? 1 : 0;
    } catch (const std::exception&) {
      // Shed at the cap, or no answer: counted as not served.
    }
    slowest = std::max(slowest, Clock::now() - sent);
  }
  EXPECT_EQ(served, kProbes);
  EXPECT_LT(slowest, 2s);

  // Those with a token are cut off once their body falls behind, soon after the grace.
  EXPECT_TRUE(waitUntil([&] { return answered(true) == kWithToken; }, opened + grace + 10s));
  stop = true;
  drip.join();
  std::map<int, std::size_t> withoutToken;
  std::map<int, std::size_t> withToken;
  for (const Dripper& d : drippers) {
    ++(d.withToken ? withToken : withoutToken)[d.status];
    if (d.withToken && d.status != 0) {
      EXPECT_GE(d.answeredAt - opened, grace);
    }
  }
  EXPECT_EQ(withoutToken, (std::map<int, std::size_t>{{401, kMaxConnections - kWithToken}}));
  EXPECT_EQ(withToken, (std::map<int, std::size_t>{{408, kWithToken}}));
  platform::log::resetSink();
}

} // namespace
} // namespace vorantide::server
