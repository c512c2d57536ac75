// Two ways to turn the connection cap against working clients, tried on the server's own
// application: a tokenless flood that reopens unfinished heads as fast as it can, and clients that
// ask for large answers and never read them. Working clients must not notice either.

#include "platform/log/logger.h"
#include "server/app/build_application.h"
#include "support/http_test_client.h"
#include "support/kernel_view.h"
#include "support/log_lines.h"
#include "support/slow_reader.h"
#include "support/test_http_server.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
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
namespace http = platform::http;

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

constexpr std::string_view kHealth = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

// Runs `step` on a thread of its own until told to stop, or `limit` has passed.
class Background {
public:
  template <typename Step>
  Background(std::chrono::seconds limit, Step step)
      : thread_([this, limit, step]() mutable {
          for (auto until = Clock::now() + limit; !stop_ && Clock::now() < until;) step();
        }) {}
  ~Background() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The flood: 1.5 times the cap in sockets, each holding an unfinished head, each reopened as soon as
// the server closes it. Meanwhile clients on kept connections send 1 MB bodies at 1 MB/s and ask
// for /health again and again. The server makes room by closing the flood's heads, the longest
// waiting first, and never a body arriving at the rate nor a connection kept between requests
// while a head is there to close: every working request is answered. Clients opening a connection
// per request are counted, not judged: theirs is an unfinished head for as long as the server takes
// to read it, and a flood fast enough closes it first.
TEST(ConnectionCapAttacks, ReopenedUnfinishedHeadsCostWorkingClientsNothing) {
  raiseDescriptorLimit();
  testing::LogLines log;
  constexpr std::size_t kCap = 200;
  constexpr std::size_t kFlood = kCap * 3 / 2;
  constexpr std::size_t kBody = 1 << 20;
  constexpr std::size_t kChunk = 1 << 16; // 16 a second: 1 MB/s
  ServerConfig config;
  http::Application app = buildApplication(config);
  app.options().maxConnections = kCap;
  app.router().post("/upload", [](http::Request& request, http::Context&) -> boost::asio::awaitable<http::Response> {
    co_return http::Response::json(std::to_string(request.body().size()));
  });
  TestHttpServer server(std::move(app), 4);
  const std::uint16_t port = server.port();

  // The working clients connect before the flood, and have each had a first answer: a connection
  // that has sent nothing yet is an unfinished head like the flood's.
  constexpr int kUploaders = 3;
  constexpr int kUploads = 3;
  constexpr int kKeptAlive = 8;
  std::vector<std::unique_ptr<HttpTestClient>> uploadClients;
  for (int i = 0; i < kUploaders; ++i) {
    uploadClients.push_back(std::make_unique<HttpTestClient>(port, 30s));
    ASSERT_EQ(uploadClients.back()->request(kHealth).status, 200);
  }
  std::vector<std::unique_ptr<HttpTestClient>> keptAlive;
  for (int i = 0; i < kKeptAlive; ++i) {
    keptAlive.push_back(std::make_unique<HttpTestClient>(port, 10s));
    ASSERT_EQ(keptAlive.back()->request(kHealth).status, 200);
  }

  std::vector<std::unique_ptr<HttpTestClient>> flood;
  constexpr std::string_view kHalfHead = "GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: a";
  for (std::size_t i = 0; i < kFlood; ++i) {
    flood.push_back(std::make_unique<HttpTestClient>(port));
    flood.back()->send(kHalfHead);
  }
  std::atomic<long> reopened{0};
  auto floodStarted = Clock::now();
  Background flooding(60s, [&] {
    for (auto& client : flood) {
      if (!client->closedByPeer(0ms)) continue;
      try {
        client = std::make_unique<HttpTestClient>(port);
        client->send(kHalfHead);
        ++reopened;
      } catch (const std::runtime_error&) {
        // Not taken in time; the next sweep tries again.
      }
    }
  });
  // The flood has filled the cap and is being closed for newcomers.
  ASSERT_TRUE(testing::waitUntil([&] { return reopened >= static_cast<long>(kCap); }, 30s)) << reopened;

  std::atomic<int> uploadsDone{0};
  std::atomic<int> uploadsFailed{0};
  std::atomic<int> uploading{kUploaders};
  std::vector<std::thread> uploaders;
  for (int u = 0; u < kUploaders; ++u) {
    uploaders.emplace_back([&, u] {
      struct Done {
        std::atomic<int>& uploading;
        ~Done() { --uploading; }
      } done{uploading};
      HttpTestClient& client = *uploadClients[u];
      for (int i = 0; i < kUploads; ++i) {
        std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
        bool sent = client.send(head);
        const std::string chunk(kChunk, '{');
        for (std::size_t at = 0; sent && at < kBody; at += kChunk) {
          std::this_thread::sleep_for(62ms);
          sent = client.send(chunk);
        }
        int status = 0;
        std::string body;
        try {
          testing::RawResponse answer = client.read();
          status = answer.status;
          body = answer.body;
        } catch (const std::runtime_error&) {
          // Closed without an answer.
        }
        if (!sent || status != 200 || body != std::to_string(kBody)) {
          std::cout << "upload " << u << "." << i << ": sent " << sent << ", got " << status << " " << body << "\n";
          ++uploadsFailed;
          return;
        }
        ++uploadsDone;
      }
    });
  }
  std::atomic<int> keptServed{0};
  std::atomic<int> keptFailed{0};
  std::vector<std::thread> asking;
  for (int k = 0; k < kKeptAlive; ++k) {
    asking.emplace_back([&, k] {
      while (uploading > 0 && keptFailed == 0) {
        int status = 0;
        try {
          status = keptAlive[k]->request(kHealth).status;
        } catch (const std::runtime_error&) {
          // Closed without an answer.
        }
        if (status != 200) {
          std::cout << "kept-alive client " << k << " (port " << keptAlive[k]->localPort() << ") got " << status
                    << "\n";
          ++keptFailed;
          return;
        }
        ++keptServed;
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  // Clients that open a connection per request, for the record.
  int freshServed = 0;
  int freshTried = 0;
  while (uploading > 0 && freshTried < 1000) {
    ++freshTried;
    try {
      freshServed += testing::httpGet(port, "/health").status == 200 ? 1 : 0;
    } catch (const std::runtime_error&) {
      // Closed without an answer.
    }
    std::this_thread::sleep_for(20ms);
  }
  for (auto& t : uploaders) t.join();
  for (auto& t : asking) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - floodStarted).count();
  flooding.stop();

  EXPECT_EQ(uploadsDone, kUploaders * kUploads);
  EXPECT_EQ(uploadsFailed, 0);
  EXPECT_EQ(keptFailed, 0);
  EXPECT_GT(keptServed, 0);
  std::cout << "flood: " << reopened << " heads reopened in " << seconds << " s (" << reopened / seconds
            << "/s) at a cap of " << kCap << "; 1 MB bodies at 1 MB/s on kept connections " << uploadsDone << " of "
            << kUploaders * kUploads << "; kept-alive requests " << keptServed << " served, " << keptFailed
            << " failed; /health on fresh connections " << freshServed << " of " << freshTried << "\n";
  EXPECT_EQ(log.containing("Connection limit reached").size(), 1u);
  EXPECT_EQ(log.containing("closing new connections").size(), 0u);
}

// Clients that ask for a large answer and never read it, more than the cap holds, a new one every
// 50 ms. Each is closed once it has not kept to the answers' minimum rate for the grace, and while
// it is behind, it is the first closed to make room: new clients and /health are served all along
// (at once, unless every place holds an answer too young to judge, and then a moment later), so is
// a client that reads its large answer steadily, and once the flood stops opening, the server lets
// go of every one of its connections while their clients still hold them open.
TEST(ConnectionCapAttacks, LargeAnswersNeverReadCostWorkingClientsNothing) {
  raiseDescriptorLimit();
  testing::LogLines log;
  constexpr std::size_t kCap = 40;
  constexpr std::size_t kLarge = 6 << 20; // more than both ends' socket buffers ever take
  constexpr int kUnread = 150;
  ServerConfig config;
  http::Application app = buildApplication(config);
  app.options().maxConnections = kCap;
  app.options().answerGrace = 2s;
  auto large = std::make_shared<const std::string>(kLarge, ' ');
  app.router().get("/large", [large](http::Request&, http::Context&) -> boost::asio::awaitable<http::Response> {
    co_return http::Response::json(*large);
  });
  TestHttpServer server(std::move(app), 4);
  const std::uint16_t port = server.port();

  std::vector<std::unique_ptr<testing::SlowReader>> unread;
  std::atomic<int> opened{0};
  Background flooding(60s, [&] {
    if (opened == kUnread) return std::this_thread::sleep_for(10ms);
    try {
      unread.push_back(std::make_unique<testing::SlowReader>(port));
      unread.back()->send("GET /large HTTP/1.1\r\nHost: x\r\n\r\n");
    } catch (const std::runtime_error&) {
      // Refused for the moment; the next turn tries again.
    }
    ++opened;
    std::this_thread::sleep_for(50ms);
  });
  // The cap is full of them before the working clients come.
  ASSERT_TRUE(testing::waitUntil([&] { return opened >= static_cast<int>(kCap * 3 / 2); }, 30s));

  // A client that reads its large answer steadily, 2 MB/s, while the flood goes on. Until its
  // request is read its connection is a head, which may be closed as a new client's would be: it
  // then asks again.
  std::size_t steadyGot = 0;
  std::thread steady([&] {
    for (auto until = Clock::now() + 10s; steadyGot == 0 && Clock::now() < until;) {
      testing::SlowReader reader(port);
      reader.send("GET /large HTTP/1.1\r\nHost: x\r\n\r\n");
      for (std::size_t n = 1; n > 0 && steadyGot < kLarge; steadyGot += n) {
        n = reader.receive(1 << 16);
        std::this_thread::sleep_for(30ms);
      }
    }
  });
  // Each new client is answered, most at once; one that comes while every place holds an answer
  // too young to judge is closed unanswered, and tries again a moment later.
  int tried = 0;
  int servedAtOnce = 0;
  int neverServed = 0;
  for (; tried < 30; ++tried) {
    bool served = false;
    int attempts = 0;
    for (auto until = Clock::now() + 10s; !served && Clock::now() < until; ++attempts) {
      try {
        served = testing::httpGet(port, "/health").status == 200;
      } catch (const std::runtime_error&) {
        std::this_thread::sleep_for(100ms);
      }
    }
    servedAtOnce += served && attempts == 1 ? 1 : 0;
    neverServed += served ? 0 : 1;
    std::this_thread::sleep_for(20ms);
  }
  steady.join();
  EXPECT_GT(tried, 0);
  EXPECT_EQ(neverServed, 0);
  EXPECT_GE(steadyGot, kLarge);

  // The flood opens no more and keeps what it has open: the server lets go of all of it.
  flooding.stop();
  EXPECT_TRUE(testing::waitUntil([&] { return server.server().connectionCount() == 0; }, 30s))
      << server.server().connectionCount() << " connections still held";
  EXPECT_EQ(testing::httpGet(port, "/health").status, 200);
  std::cout << "large answers never read: " << opened << " connections at a cap of " << kCap << "; /health "
            << servedAtOnce << " of " << tried << " served at once, " << tried - neverServed
            << " within 10 s; a steady reader got " << steadyGot << " of " << kLarge << " bytes\n";
}

} // namespace
} // namespace vorantide::server
