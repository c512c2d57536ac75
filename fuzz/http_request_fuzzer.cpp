// Arbitrary bytes as they would arrive on one connection.
//
// The bytes go through the request parser the way a connection feeds it: once as they come, and
// once cut into small reads whose size the first input byte picks. Both must give the same
// requests, in the same order, and end the same way (cut short, refused or not): a parser whose
// answer depends on where the network happened to split the bytes would answer some clients
// differently from others. A
// "needs more" that leaves bytes unconsumed, or a consumed count past the bytes given, would spin
// or overrun the connection's buffer, and fails at once.
//
// Each request is then run through the server's own application (middlewares, GET /health) with
// the API's route table beside it, whose handlers read what real handlers read: query values, the
// bearer token, the percent-decoded path pieces and the body. Only HTTP errors may leave the chain.

#include "platform/http/application.h"
#include "platform/http/http_error.h"
#include "platform/http/request_parser.h"
#include "platform/log/logger.h"
#include "platform/text/parsing.h"
#include "server/app/build_application.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace http = vorantide::platform::http;
using Parser = http::RequestParser;

void fail(const char* what) {
  std::fprintf(stderr, "http_request_fuzzer: %s\n", what);
  std::abort();
}

// What a connection saw: each request in a comparable form, and how the stream ended. Which
// refusal closed it is left out: a head that is both malformed and over a limit is refused 400
// when llhttp sees the bad byte before it hands over the bytes, 431 otherwise, and where the reads
// end decides which comes first. Either refuses the request and closes.
struct Outcome {
  std::vector<std::string> requests;
  bool refused = false;  // answered 400 or 431 and closed
  bool cutShort = false; // the stream ended inside a request

  bool operator==(const Outcome&) const = default;
};

std::string describe(const http::Request& request, bool keepAlive) {
  std::string out = request.method() + ' ' + request.target() + ' ' + std::to_string(request.versionMajor()) + '.' +
                    std::to_string(request.versionMinor()) + (keepAlive ? " keep" : " close") + '\n';
  for (const http::Header& h : request.headers()) out += h.name + ": " + h.value + '\n';
  out += request.bodyTooLarge() ? std::string("<too large>") : request.body();
  return out;
}

// Feeds `input` in reads of at most `piece` bytes, as Connection::run does.
Outcome parse(std::string_view input, std::size_t piece, const Parser::Limits& limits,
              std::vector<http::Request>* requests) {
  Parser parser(limits);
  Outcome outcome;
  std::size_t offset = 0;
  std::string_view buffer;
  for (;;) {
    if (buffer.empty()) {
      if (offset == input.size()) {
        outcome.cutShort = parser.inMessage();
        return outcome;
      }
      buffer = input.substr(offset, piece);
      offset += buffer.size();
    }
    Parser::Result result = parser.feed(buffer.data(), buffer.size());
    if (result.consumed > buffer.size()) fail("consumed more bytes than it was given");
    if (result.event == Parser::Event::needMore && result.consumed != buffer.size())
      fail("asked for more bytes while leaving some unconsumed");
    buffer.remove_prefix(result.consumed);
    switch (result.event) {
    case Parser::Event::needMore: break;
    case Parser::Event::head: parser.resume(); break;
    case Parser::Event::error:
      outcome.refused = true;
      if (parser.errorStatus() != 400 && parser.errorStatus() != 431) fail("refused with an unexpected status");
      return outcome;
    case Parser::Event::request: {
      http::Request request = parser.takeRequest();
      bool keepAlive = parser.keepAlive();
      if (request.bodyTooLarge() && keepAlive) fail("kept the connection after an unread body");
      outcome.requests.push_back(describe(request, keepAlive));
      if (requests) requests->push_back(std::move(request));
      if (!keepAlive) return outcome;
      parser.resume();
      break;
    }
    }
  }
}

// What the API's handlers take from a request before they reach the database.
boost::asio::awaitable<http::Response> readLikeAHandler(http::Request& request, http::Context&) {
  for (const char* key : {"cursor", "limit", "since", "state", "project", "assignee", "q"}) (void)request.query(key);
  (void)request.bearerToken();
  (void)request.header("X-Admin-Token");
  std::string_view path = request.path();
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    (void)vorantide::platform::text::percentDecode(path.substr(0, slash));
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
  }
  (void)request.body();
  co_return http::Response::json("{}");
}

http::Application& application() {
  static http::Application app = [] {
    // Lines are formatted, escaping included, then dropped.
    vorantide::platform::log::setSink([](std::string_view) {});
    vorantide::server::ServerConfig config;
    config.host = "127.0.0.1";
    config.port = 0;
    http::Application a = vorantide::server::buildApplication(config);
    http::Router& r = a.router();
    for (const char* p : {"v1/tasks", "v1/projects", "v1/users"}) {
      r.get(p, readLikeAHandler);
      r.post(p, readLikeAHandler);
    }
    for (const char* p : {"v1/events", "v1/sync/bootstrap", "v1/tasks/:id", "v1/projects/:projectId/members"})
      r.get(p, readLikeAHandler);
    for (const char* p :
         {"v1/tasks/:id/done", "v1/tasks/:id/links", "v1/tasks/:id/start", "v1/tasks/:id/state", "v1/tasks/:id/submit",
          "v1/projects/:projectId/members", "v1/admin/devices", "v1/admin/import-jsonl", "v1/admin/invitation-codes",
          "v1/auth/silent-login", "v1/devices/register"})
      r.post(p, readLikeAHandler);
    r.patch("v1/tasks/:id", readLikeAHandler);
    r.put("v1/projects/:projectId", readLikeAHandler);
    for (const char* p : {"v1/projects/:projectId", "v1/projects/:projectId/members/:userId",
                          "v1/tasks/:id/links/:linkedID", "v1/users/:userId"})
      r.del(p, readLikeAHandler);
    return a;
  }();
  return app;
}

void route(http::Request& request) {
  boost::asio::io_context io;
  http::Context context(http::makeRequestId(), application().logger());
  std::exception_ptr failure;
  std::optional<http::Response> response;
  boost::asio::co_spawn(io, application().router().handle(request, context),
                        [&](std::exception_ptr e, http::Response r) {
                          failure = e;
                          if (!e) response = std::move(r);
                        });
  io.run();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const http::HttpError& error) {
      if (error.status() != 404 && error.status() != 405 && error.status() != 413)
        fail("the chain answered an unexpected HTTP error");
    }
  } else if (!response) {
    fail("the chain finished without an answer");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  // Small limits, so that short inputs reach the 431 and over-long-body paths; one input in four
  // runs with the server's own limits.
  const Parser::Limits limits =
      data[1] % 4 == 0 ? Parser::Limits{81920, 1048576, 256, 2 * 1024 * 1024} : Parser::Limits{48, 160, 6, 64};
  std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::vector<http::Request> requests;
  Outcome whole = parse(input, input.size() + 1, limits, &requests);
  Outcome pieces = parse(input, piece, limits, nullptr);
  if (!(whole == pieces)) fail("the outcome depends on how the bytes were split into reads");

  for (http::Request& request : requests) route(request);
  return 0;
}
