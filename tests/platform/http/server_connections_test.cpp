// The HTTP server's connections as a whole: the cap, accepting with no descriptor free, an exception
// that ends a connection, graceful shutdown, and connections dealt out to contexts of their own.

#include "server_test_support.h"

#include "platform/http/descriptor_limit.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

namespace vorantide::platform::http {
namespace {

using namespace server_test;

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
    asio::awaitable<void> pause = sleepFor(5ms);
    co_await asio::co_spawn(listener, std::move(pause), asio::use_awaitable);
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

} // namespace
} // namespace vorantide::platform::http
