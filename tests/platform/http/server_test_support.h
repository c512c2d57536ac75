#pragma once

// What the HTTP server's tests share: a test application whose routes report what the server
// handed them, a route held in flight on purpose, raw requests, a client that trickles bytes, and a
// capture of the log lines.

#include "platform/http/application.h"
#include "platform/http/http_error.h"
#include "platform/log/logger.h"
#include "support/http_test_client.h"
#include "support/kernel_view.h"
#include "support/test_http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorantide::platform::http::server_test {

using namespace std::chrono_literals;
using testing::HttpTestClient;
using testing::RawResponse;
using testing::TestHttpServer;
namespace asio = boost::asio;

inline asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
  co_await timer.async_wait(kAwait);
}

inline Response text(std::string body) {
  Response r;
  r.headers.push_back({"Content-Type", "text/plain"});
  r.body = std::move(body);
  return r;
}

// Routes that report what the server handed them.
inline Application testApplication(ServerOptions options = {}) {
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
    const std::chrono::milliseconds pause(std::stoi(r.query("ms").value_or("300")));
    co_await sleepFor(pause);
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
inline std::shared_future<void> addHeldRoute(Router& router, std::chrono::milliseconds duration) {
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

inline std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n";
}

inline std::string post(std::string_view target, const std::string& body, std::string_view extra = "") {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + std::string(extra) + "\r\n" + body;
}

// Sends `bytes` one at a time, 100 ms apart, until the server closes; answers how many went out.
inline std::size_t trickle(HttpTestClient& client, std::string_view bytes) {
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

} // namespace vorantide::platform::http::server_test
