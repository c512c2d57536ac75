#pragma once

// An HTTP application over the fixture's real PostgreSQL client, served on a free loopback port by
// the fixture's own I/O threads (the threads the client's sessions live on, as in the server): the
// listener on the first context, the connections dealt out to all of them in turn.
// Tests speak plain HTTP/1.1 to it, one connection per request, and see what a device sees.

#include "platform/http/application.h"
#include "platform/http/server.h"
#include "platform/json/codec.h"
#include "support/http_test_client.h"
#include "support/pg_client_fixture.h"

#include <boost/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vorantide::testing {

class ServingPgFixture : public PgClientTest {
protected:
  using PgClientTest::PgClientTest;

  // The server, and the application holding the client with it, go before the client.
  void TearDown() override {
    if (server_) {
      server_->shutdown();
      server_->wait();
      server_.reset();
    }
    PgClientTest::TearDown();
  }

  // Starts serving the application on a free port of 127.0.0.1.
  void serve(platform::http::Application app) {
    app.options().host = "127.0.0.1";
    app.options().port = 0;
    server_ = std::make_unique<platform::http::Server>(io(), std::move(app), contexts());
    server_->start();
  }

  // The port served on, once serving.
  std::uint16_t port() const { return server_->port(); }

  // One request on a fresh connection. `authorization` is the whole "Authorization" value, none
  // to send no such field; a body goes as JSON; `extraHeaders` are whole lines ending in CRLF.
  RawResponse request(std::string_view method, std::string_view target, std::optional<std::string> body,
                      std::optional<std::string> authorization, std::string_view extraHeaders = {}) {
    HttpTestClient connection(server_->port());
    std::string text =
        std::string(method) + " /" + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    if (authorization) text += "Authorization: " + *authorization + "\r\n";
    if (body) text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
    text += extraHeaders;
    text += "\r\n";
    if (body) text += *body;
    return connection.request(text);
  }

  static boost::json::value json(const RawResponse& response) { return platform::json::parseJSON(response.body); }
  static boost::json::value json(std::string_view text) { return platform::json::parseJSON(text); }

private:
  std::unique_ptr<platform::http::Server> server_;
};

} // namespace vorantide::testing
