/*
 * Drives the HTTP client against stub servers on the loopback address and checks both sides: what
 * the caller gets back, and which requests the peer recorded. The blocking tests use perform(),
 * while the cancellation tests spawn send() on an io_context that they run themselves. There the
 * stub signals that a request arrived and holds its answer back, so the call is ended while it is
 * waiting. Whatever a stub's handler captures is declared before the stub and therefore outlives
 * it.
 */
#include "platform/net/http_client.h"
#include "platform/net/http_client_error.h"

#include "support/stub_http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

using vorantide::platform::net::HttpClient;
using vorantide::platform::net::HttpClientError;
using vorantide::platform::net::HttpClientOptions;
using vorantide::platform::net::HttpRequest;
using vorantide::platform::net::HttpResponse;
using vorantide::platform::net::ProxyServer;
using vorantide::platform::net::ProxySettings;
using vorantide::testing::RecordedRequest;
using vorantide::testing::StubHttpServer;
using vorantide::testing::StubResponse;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Turns the outcome of a call into a value that can be compared. A call that succeeds is recorded
// as a failure here, so the kind returned at the end only satisfies the signature and can't hide a
// missing error.
HttpClientError::Kind failureKind(const HttpClient& client, const HttpRequest& request) {
  try {
    client.perform(request);
  } catch (const HttpClientError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no error for " << request.url;
  return HttpClientError::Kind::transferFailed;
}

// Restores one process environment variable when the test ends.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied into a string at once, because the pointer from getenv may no longer
    // be valid after setenv changes the variable.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // An empty optional means the variable did not exist, which differs from an empty value, so it
    // is removed instead of being set to "".
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

} // namespace

TEST(HttpClient, RefusesEveryURLButHttpAndHttpsBeforeConnecting) {
  StubHttpServer stub;
  std::string port = std::to_string(stub.port());
  HttpClient client;
  // Besides foreign schemes, the list has an address without a scheme, a bare path, a URL without
  // a host, one with a space in the host and an empty string. Where a port is given it is the
  // stub's own, so a connection that went out would have somewhere to arrive.
  for (const std::string& url :
       std::vector<std::string>{"file:///etc/passwd", "dict://127.0.0.1:" + port + "/d:x", "smtp://127.0.0.1:" + port,
                                "gopher://127.0.0.1:" + port + "/", "ftp://127.0.0.1:" + port + "/",
                                "127.0.0.1:" + port + "/v1", "/v1/tasks", "http:///no-host", "http://a b/", ""}) {
    EXPECT_EQ(failureKind(client, HttpRequest{.url = url}), HttpClientError::Kind::unsupportedURL) << url;
  }
  // With httpsOnly set, even the stub's plain http address is refused, although the default client
  // accepts it below.
  HttpClient httpsOnly(HttpClientOptions{.httpsOnly = true});
  EXPECT_EQ(failureKind(httpsOnly, HttpRequest{.url = stub.baseURL() + "/"}), HttpClientError::Kind::unsupportedURL);
  EXPECT_TRUE(stub.requests().empty());
  // Upper-case schemes are schemes all the same.
  EXPECT_EQ(client.perform(HttpRequest{.url = "HTTP://127.0.0.1:" + port + "/ok"}).status, 200);
}

TEST(HttpClient, SendsMethodHeadersAndBodyAsGiven) {
  StubHttpServer stub([](const RecordedRequest&) {
    return StubResponse{201, {{"X-Answer", "yes"}, {"Content-Type", "application/json"}}, R"({"a":1})", {}};
  });
  HttpClient client;
  HttpResponse posted = client.perform(HttpRequest{.method = "POST",
                                                   .url = stub.baseURL() + "/p?x=1",
                                                   .headers = {{"Accept", "application/json"}},
                                                   .body = "{}"});
  client.perform(HttpRequest{.method = "PATCH",
                             .url = stub.baseURL() + "/p",
                             .headers = {{"Content-Type", "application/json"}},
                             .body = std::string(3000, 'x')});
  client.perform(HttpRequest{.method = "DELETE", .url = stub.baseURL() + "/d"});
  client.perform(HttpRequest{.method = "GET", .url = stub.baseURL() + "/g"});

  EXPECT_EQ(posted.status, 201);
  EXPECT_EQ(posted.body, R"({"a":1})");
  // The stub sent the name as `X-Answer`, so finding it in lower case shows that the lookup
  // ignores case.
  EXPECT_EQ(posted.header("x-answer"), "yes");

  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/p?x=1");
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("Content-Type"), std::nullopt) << "libcurl must not invent a form content type";
  EXPECT_EQ(seen[1].method, "PATCH");
  EXPECT_EQ(seen[1].body.size(), 3000u);
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].header("Expect"), std::nullopt) << "a large body must not wait for 100-continue";
  // A request without a body must not announce a content type, whether its method is DELETE or
  // GET.
  for (const auto& r : {seen[2], seen[3]}) {
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.header("Content-Type"), std::nullopt);
  }
  EXPECT_EQ(seen[2].method, "DELETE");
  EXPECT_EQ(seen[3].method, "GET");
}

TEST(HttpClient, FollowsRedirectsOnlyToHttpAndHttps) {
  // The redirect handler below reads this server's address, so it has to be constructed before the
  // redirecting one and destroyed after it.
  StubHttpServer other;
  StubHttpServer stub([&](const RecordedRequest& r) -> StubResponse {
    std::string p = r.path();
    if (p == "/302") return {302, {{"Location", "/end"}}, "", {}};
    if (p == "/303") return {303, {{"Location", "/end"}}, "", {}};
    if (p == "/307") return {307, {{"Location", "/end"}}, "", {}};
    if (p == "/file") return {302, {{"Location", "file:///etc/passwd"}}, "", {}};
    if (p == "/dict") return {301, {{"Location", "dict://127.0.0.1:1/x"}}, "", {}};
    if (p == "/elsewhere") return {307, {{"Location", other.baseURL() + "/there"}}, "", {}};
    if (p == "/loop") return {302, {{"Location", "/loop"}}, "", {}};
    // The final answer echoes the method and body that arrived, which lets the caller see how a
    // redirect changed the request.
    return {200, {}, "end:" + r.method + ":" + r.body, {}};
  });
  HttpClient client(HttpClientOptions{.maxRedirects = 3});
  auto post = [&](const std::string& path) {
    return HttpRequest{.method = "POST",
                       .url = stub.baseURL() + path,
                       .headers = {{"Authorization", "Bearer secret"}, {"Content-Type", "text/plain"}},
                       .body = "payload"};
  };

  struct Case {
    const char* path;
    const char* answer;
  };
  // A POST redirected with 302 or 303 is repeated as a GET without its body, while 307 repeats the
  // method and the body unchanged.
  for (const Case& c : {Case{"/302", "end:GET:"}, Case{"/303", "end:GET:"}, Case{"/307", "end:POST:payload"}}) {
    EXPECT_EQ(client.perform(post(c.path)).body, c.answer) << c.path;
  }
  auto seen = stub.requests();
  // Three calls with one redirect each make six requests. Even indexes hold the original POST and
  // odd ones the follow-up, so index 1 is the GET that came from /302.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer secret") << "same origin keeps the credentials";
  EXPECT_EQ(seen[1].header("Content-Type"), std::nullopt) << "the body and its type were dropped";

  // Another origin gets the body of a 307 but not the credentials.
  EXPECT_EQ(client.perform(post("/elsewhere")).status, 200);
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].body, "payload");
  EXPECT_EQ(other.requests()[0].header("Authorization"), std::nullopt);

  // The count is taken after the calls above, so the checks that follow measure only what the
  // refused redirects and the loop add.
  std::size_t before = stub.requests().size();
  EXPECT_EQ(failureKind(client, post("/file")), HttpClientError::Kind::unsupportedURL);
  EXPECT_EQ(failureKind(client, post("/dict")), HttpClientError::Kind::unsupportedURL);
  EXPECT_EQ(stub.requests().size(), before + 2) << "only the redirecting requests were sent";

  EXPECT_EQ(failureKind(client, post("/loop")), HttpClientError::Kind::tooManyRedirects);
  // With a limit of 3, the loop sends the first request and three followed ones, four in all; the
  // fourth redirect answer then raises the error. The 2 stands for the /file and /dict requests
  // before it.
  EXPECT_EQ(stub.requests().size(), before + 2 + 4);

  HttpClient noFollow(HttpClientOptions{.maxRedirects = 0});
  // A limit of zero turns following off: the redirect response itself is returned, and no
  // tooManyRedirects error is raised.
  HttpResponse raw = noFollow.perform(post("/302"));
  EXPECT_EQ(raw.status, 302);
  EXPECT_EQ(raw.header("Location"), "/end");
}

TEST(HttpClient, ReportsTimeOutsRefusedConnectionsAndOversizedBodies) {
  StubHttpServer stub([](const RecordedRequest& r) -> StubResponse {
    if (r.path() == "/slow") return {200, {}, "late", 10s};
    return {200, {}, std::string(1000, 'b'), {}};
  });
  HttpClient client(HttpClientOptions{.maxResponseBytes = 1000});
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failureKind(client, HttpRequest{.url = stub.baseURL() + "/slow", .timeout = 200ms}),
            HttpClientError::Kind::timedOut);
  // The answer is held for 10 s and the time-out is 200 ms. The bound of 5 s lies well between
  // them, so a slow machine passes but a call that waited for the answer does not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  EXPECT_EQ(failureKind(client, HttpRequest{.url = "http://127.0.0.1:" + std::to_string(StubHttpServer::closedPort())}),
            HttpClientError::Kind::connectionFailed);

  // The size limit is inclusive: 1000 bytes pass a limit of 1000, and the same body fails a limit
  // of 999.
  EXPECT_EQ(client.perform(HttpRequest{.url = stub.baseURL() + "/big"}).body.size(), 1000u);
  HttpClient small(HttpClientOptions{.maxResponseBytes = 999});
  EXPECT_EQ(failureKind(small, HttpRequest{.url = stub.baseURL() + "/big"}), HttpClientError::Kind::responseTooLarge);
}

TEST(HttpClient, UsesOnlyTheGivenProxyNeverTheProcessEnvironment) {
  StubHttpServer origin([](const RecordedRequest&) { return StubResponse{200, {}, "direct", {}}; });
  StubHttpServer proxy([](const RecordedRequest&) { return StubResponse{200, {}, "proxied", {}}; });
  std::string dead = "http://127.0.0.1:" + std::to_string(StubHttpServer::closedPort());
  // Both spellings of each variable are set, since libcurl reads proxy settings from the
  // environment by default. They point at a closed port, so a client that obeyed them would fail
  // to connect instead of quietly succeeding.
  ScopedEnv e1("http_proxy", dead), e2("HTTP_PROXY", dead), e3("all_proxy", dead), e4("ALL_PROXY", dead);
  // These replace inherited exception lists, which could otherwise exempt the loopback address and
  // let the test pass without proving anything.
  ScopedEnv e5("no_proxy", "nothing.example"), e6("NO_PROXY", "nothing.example");

  HttpClient direct;
  EXPECT_EQ(direct.perform(HttpRequest{.url = origin.baseURL() + "/a"}).body, "direct");

  ProxySettings settings;
  settings.http = ProxyServer{"127.0.0.1", proxy.port()};
  // The two exemptions are tried separately below: this list covers the numeric address, and
  // excludeSimpleHostnames covers `localhost`, a name without a dot.
  settings.exceptions = {"127.0.0.1"};
  settings.excludeSimpleHostnames = true;
  HttpClient viaProxy(HttpClientOptions{.proxy = settings});
  EXPECT_EQ(viaProxy.perform(HttpRequest{.url = "http://api.vorantide.test/v1/tasks?q=1"}).body, "proxied");
  EXPECT_EQ(viaProxy.perform(HttpRequest{.url = "http://localhost:" + std::to_string(origin.port()) + "/b"}).body,
            "direct");
  EXPECT_EQ(viaProxy.perform(HttpRequest{.url = origin.baseURL() + "/c"}).body, "direct");

  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  // A plain http request through a proxy carries the absolute URL in its request line, so the
  // proxy can tell which host is meant.
  EXPECT_EQ(seen[0].target, "http://api.vorantide.test/v1/tasks?q=1");
  EXPECT_EQ(seen[0].header("Host"), "api.vorantide.test");
  // The three are /a from the direct client, then /b and /c, which bypassed the proxy.
  EXPECT_EQ(origin.requests().size(), 3u);
}

TEST(HttpClient, RefusesHeadersThatWouldSplitTheRequest) {
  StubHttpServer stub;
  HttpClient client;
  // Carriage return and line feed are tried together and alone, in values and in names, since a
  // header line ends there. The value with a NUL is built with its length, 10 bytes, or it would
  // stop after "Bearer a".
  const std::pair<std::string, std::string> broken[] = {
      {"Authorization", "Bearer a\r\nX-Injected: yes"},
      {"Authorization", "Bearer a\nX-Injected: yes"},
      {"Authorization", "Bearer a\rX-Injected: yes"},
      {"Authorization", std::string("Bearer a\0b", 10)},
      {"X-Name\r\nX-Injected", "yes"},
      {"X-Name: yes\r\nX-Injected", "yes"},
      {"", "no name"},
  };
  for (const auto& header : broken) {
    EXPECT_EQ(failureKind(client, HttpRequest{.url = stub.baseURL() + "/h", .headers = {header}}),
              HttpClientError::Kind::invalidHeader)
        << header.first << ": " << header.second;
  }
  EXPECT_TRUE(stub.requests().empty());
  // Tabs and spaces inside a value are ordinary text.
  EXPECT_EQ(client.perform(HttpRequest{.url = stub.baseURL() + "/h", .headers = {{"X-Value", "a \t b"}}}).status, 200);
  // Index 0 is the accepted request, because none of the refused ones reached the stub.
  EXPECT_EQ(stub.requests().at(0).header("X-Value"), "a \t b");
}

namespace {

// The peer holds its answer back far longer than the client's own time-out of 60 s minus the
// margin a call ignoring its cancellation would need to show it: such a call gets the answer, the
// peer never sees its connection closed first.
constexpr auto kHeldBack = 30s;
// How long a test waits for the peer to notice a close that happens within milliseconds.
constexpr auto kNoticeLimit = 20s;

// Rung by the peer's thread when a request arrives; awaited on the call's context.
using Arrival = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Waits for the request to reach the peer, then a little longer, so that the client is already
// waiting for the response when its call is cancelled. Cancelling by a timer alone could strike
// before the connection exists.
asio::awaitable<void> afterArrival(Arrival& arrival, std::chrono::milliseconds extra) {
  co_await arrival.async_receive(asio::use_awaitable);
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, extra);
  co_await timer.async_wait(asio::use_awaitable);
}

// Only a system_error carrying operation_aborted counts. A null pointer, meaning the call
// succeeded, and exceptions of another type give false.
bool isCancellation(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {}
  return false;
}

} // namespace

// Runs the same scenario through two ways of cancelling: a signal bound to the spawned call, and
// the || operator, which cancels the losing branch.
TEST(HttpClient, CancelledCallEndsWithTheCancellationErrorAndClosesItsConnection) {
  using namespace asio::experimental::awaitable_operators;
  enum class Route { cancellationSlot, orWithTimer };
  for (Route route : {Route::cancellationSlot, Route::orWithTimer}) {
    SCOPED_TRACE(route == Route::cancellationSlot ? "cancellation slot" : "|| with a timer");
    asio::io_context io;
    // Room for one buffered message lets the peer's thread ring without waiting, even if the
    // coroutine isn't receiving yet.
    Arrival arrival(io, 1);
    StubHttpServer stub([&](const RecordedRequest&) {
      arrival.try_send(boost::system::error_code{});
      return StubResponse{200, {}, "late", kHeldBack};
    });
    HttpClient client;
    HttpRequest request{.url = stub.baseURL() + "/slow"};

    // A null exception_ptr means success, so the optional is needed to tell a call that ended well
    // from one that never ended.
    std::optional<std::exception_ptr> outcome; // set when the call ended
    if (route == Route::cancellationSlot) {
      asio::cancellation_signal cancel;
      asio::co_spawn(io, client.send(request),
                     asio::bind_cancellation_slot(cancel.slot(),
                                                  [&](std::exception_ptr e, HttpResponse) { outcome = e; }));
      // The signal is emitted from a completion handler on the thread that runs the context, the
      // same one that resumes the call, because a cancellation_signal isn't safe to use from
      // several threads at once.
      asio::co_spawn(io, afterArrival(arrival, 200ms),
                     [&](std::exception_ptr) { cancel.emit(asio::cancellation_type::terminal); });
      // Returns once the context has no work left, so both the call and the waiting coroutine have
      // finished before the checks.
      io.run();
      ASSERT_TRUE(outcome.has_value());
      EXPECT_TRUE(isCancellation(*outcome)) << "the call must fail with the cancellation error";
    } else {
      // The group ends only when both branches have: the call's end is part of its result.
      auto race = [&]() -> asio::awaitable<void> {
        auto call = client.send(request);
        auto timer = afterArrival(arrival, 200ms);
        auto both = std::move(call) || std::move(timer);
        std::variant<HttpResponse, std::monostate> winner = co_await std::move(both);
        // Index 1 is the timer's branch. The cancelled call's error does not surface here, because
        // || reports the branch that succeeded.
        EXPECT_EQ(winner.index(), 1u) << "the peer answered first";
      };
      asio::co_spawn(io, race(), [&](std::exception_ptr e) { outcome = e; });
      io.run();
      ASSERT_TRUE(outcome.has_value());
      // The optional is set and holds a null pointer: the race itself ended without an exception.
      EXPECT_FALSE(*outcome);
    }
    // Ending the coroutine isn't enough. A transfer left running in the background would keep its
    // connection open, and only the peer can show that.
    EXPECT_TRUE(stub.waitForClosedByClient(1, kNoticeLimit)) << "the peer must see the connection closed";
    EXPECT_EQ(stub.requests().size(), 1u);
  }
}

// Runs three calls on one client at once: one is cancelled, one can finish only after that
// cancellation, and one beats its timer. It would fail if cancelling one call tore down something
// the calls share.
TEST(HttpClient, CancellingOneCallLeavesTheOthersOnTheSameClient) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  Arrival slowArrived(io, 1);
  // The handler must ask its own server about closed connections, but it is written before that
  // server exists. The pointer is filled in before io.run() starts the calls, so it is set when a
  // request arrives.
  StubHttpServer* self = nullptr;
  StubHttpServer stub([&](const RecordedRequest& r) -> StubResponse {
    if (r.path() == "/slow") {
      slowArrived.try_send(boost::system::error_code{});
      return {200, {}, "late", kHeldBack};
    }
    // Answered only once the cancelled call's connection is gone: this call was in flight then.
    if (r.path() == "/after-cancel") self->waitForClosedByClient(1, kNoticeLimit);
    return {200, {}, "answer:" + r.path(), {}};
  });
  self = &stub;
  HttpClient client;

  asio::cancellation_signal cancel;
  std::optional<std::exception_ptr> cancelled;
  asio::co_spawn(io, client.send(HttpRequest{.url = stub.baseURL() + "/slow"}),
                 asio::bind_cancellation_slot(cancel.slot(),
                                              [&](std::exception_ptr e, HttpResponse) { cancelled = e; }));
  asio::co_spawn(io, afterArrival(slowArrived, 200ms),
                 [&](std::exception_ptr) { cancel.emit(asio::cancellation_type::terminal); });

  // Stays empty unless the call completes, which separates a call that was lost from one that got
  // a wrong answer.
  std::optional<HttpResponse> inFlight;
  asio::co_spawn(io, client.send(HttpRequest{.url = stub.baseURL() + "/after-cancel"}),
                 [&](std::exception_ptr e, HttpResponse r) {
                   EXPECT_FALSE(e);
                   inFlight = std::move(r);
                 });
  // A call raced against a timer that does not run out gets its answer.
  std::optional<std::variant<HttpResponse, std::monostate>> raced;
  auto race = [&]() -> asio::awaitable<void> {
    auto call = client.send(HttpRequest{.url = stub.baseURL() + "/quick"});
    // An hour can't pass unnoticed: if || did not cancel the losing timer, io.run() would be kept
    // busy for that long.
    asio::steady_timer never(io, 1h);
    auto timer = never.async_wait(asio::use_awaitable);
    auto both = std::move(call) || std::move(timer);
    raced = co_await std::move(both);
  };
  asio::co_spawn(io, race(), [](std::exception_ptr e) { EXPECT_FALSE(e); });
  io.run();

  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(isCancellation(*cancelled));
  ASSERT_TRUE(inFlight.has_value());
  EXPECT_EQ(inFlight->status, 200);
  EXPECT_EQ(inFlight->body, "answer:/after-cancel");
  ASSERT_TRUE(raced.has_value());
  ASSERT_EQ(raced->index(), 0u);
  EXPECT_EQ(std::get<0>(*raced).body, "answer:/quick");
  // Only the cancelled call may count as closed by the client; the two that were answered must not
  // add to it.
  EXPECT_EQ(stub.closedByClient(), 1u);
}

TEST(HttpClient, StoppingAndDestroyingTheContextDoesNotWaitForTheTransfer) {
  // A promise can be set only once, so the handler relies on the client sending exactly one
  // request.
  std::promise<void> arrived;
  StubHttpServer stub([&](const RecordedRequest&) {
    arrived.set_value();
    return StubResponse{200, {}, "late", kHeldBack};
  });
  HttpClient client;
  // A plain bool is enough, since the context's thread may write it and this thread reads it only
  // after joining that thread.
  bool completed = false;
  {
    auto io = std::make_unique<asio::io_context>();
    asio::co_spawn(*io, client.send(HttpRequest{.url = stub.baseURL() + "/slow"}),
                   [&](std::exception_ptr, HttpResponse) { completed = true; });
    // The context runs on a second thread because this one blocks until the request has reached
    // the peer.
    std::thread runner([&] { io->run(); });
    arrived.get_future().wait();
    // The order matters: stop() makes run() return with the call still suspended, and the join
    // ensures no thread is inside the context when it is destroyed.
    io->stop();
    runner.join();
    io.reset(); // the program's shutdown: the suspended call goes with its context
  }
  EXPECT_FALSE(completed) << "a call whose context is gone never completes";
  // Destroying the context drops the coroutine without resuming it, so the client has to notice
  // this by itself and end the transfer. The peer holds its answer for 30 s and waits at most 20 s
  // for the close, so the answer can't end the exchange first.
  EXPECT_TRUE(stub.waitForClosedByClient(1, kNoticeLimit)) << "the transfer must stop with its context";
}
