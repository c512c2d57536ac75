// The HTTP server's exchanges on a connection: kept-alive and pipelined requests answered in
// order, requests however they arrive (a byte at a time, chunked, after 100 Continue, HTTP/1.0),
// routes and their parameters, errors as answers, and the request logger's lines.

#include "server_test_support.h"

#include "platform/http/request_logger.h"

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

// The slow request goes first, so answers sent in order of completion rather than arrival would
// put the echo ahead and fail both body checks.
TEST(HttpServer, KeepAliveAndPipelinedRequestsAnsweredInOrder) {
  TestHttpServer server(testApplication());
  HttpTestClient client(server.port());
  // Two requests in one packet, then a third on the same connection.
  ASSERT_TRUE(client.send(get("/slow?ms=50") + get("/echo?n=2")));
  RawResponse first = client.read();
  RawResponse second = client.read();
  EXPECT_EQ(first.body, "slow done");
  EXPECT_EQ(second.body, "GET /echo?n=2");
  // A request asking for another protocol is answered as HTTP/1.1 and the connection goes on.
  ASSERT_TRUE(client.send(get("/echo?u=1", "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
                                           "HTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\n") +
                          get("/echo?u=2")));
  EXPECT_EQ(client.read().body, "GET /echo?u=1");
  EXPECT_EQ(client.read().body, "GET /echo?u=2");
  RawResponse third = client.request(post("/body", "hello"));
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(third.body, "5:hello");
  // HTTP/1.1 connections persist by default, so an answer that keeps the connection open is
  // expected to carry no Connection header. The HTTP/1.0 test below expects the header, because
  // there the default is to close.
  for (const RawResponse* r : {&first, &second, &third}) {
    EXPECT_EQ(r->header("Server"), "VorantideServer");
    EXPECT_TRUE(r->hasHeader("Date"));
    EXPECT_FALSE(r->hasHeader("Connection"));
  }
  // After five answers on this connection the server must still hold it open; the 50 ms give an
  // unwanted close time to show up.
  EXPECT_FALSE(client.closedByPeer(50ms));
}

TEST(HttpServer, RequestFedOneByteAtATime) {
  TestHttpServer server(testApplication());
  HttpTestClient client(server.port());
  std::string bytes = post("/body", "{\"a\":1}");
  // Each byte goes only once the server has read the one before, so every read holds one byte.
  for (char c : bytes) {
    // TCP may join bytes that were sent separately. Without the wait after each send, several
    // could arrive in one read, and the parser would not have to stop and resume at every position
    // of the request line, the header fields and the body.
    ASSERT_TRUE(client.send(std::string_view(&c, 1)));
    ASSERT_TRUE(testing::waitUntil([&] { return testing::serverHasReadAll(server.port(), client.localPort()); }))
        << "the server stopped reading";
  }
  RawResponse r = client.read();
  EXPECT_EQ(r.status, 200);
  // The route answers with the body's size, a colon and the start of the body; {"a":1} is 7 bytes
  // long, short enough to come back whole.
  EXPECT_EQ(r.body, "7:{\"a\":1}");
}

TEST(HttpServer, ChunkedBodyAndExpectContinue) {
  TestHttpServer server(testApplication());
  HttpTestClient client(server.port());
  // Chunk sizes are hexadecimal and count data bytes only: 5 for "hello" and 6 for " world" with
  // its leading space, 11 together. The chunk of size 0 ends the body, and none of the framing may
  // reach the handler.
  RawResponse chunked = client.request(
      "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.body, "11:hello world");

  // Only the head is sent. The client holds the four body bytes back until the interim 100 has
  // been read, so a server that waited silently for the body would leave both sides waiting.
  ASSERT_TRUE(client.send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  RawResponse interim = client.read();
  EXPECT_EQ(interim.status, 100);
  // These are the raw body bytes of the request already begun, not a new request; the answer read
  // after them is the final one.
  RawResponse final = client.request("abcd");
  EXPECT_EQ(final.status, 200);
  EXPECT_EQ(final.body, "4:abcd");
}

TEST(HttpServer, HTTP10ClosesUnlessKeepAliveIsAsked) {
  TestHttpServer server(testApplication());
  {
    HttpTestClient client(server.port());
    RawResponse r = client.request("GET /echo HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "GET /echo");
    EXPECT_TRUE(client.closedByPeer(2s));
  }
  HttpTestClient client(server.port());
  // The header has to be repeated in the answer because an HTTP/1.0 client otherwise assumes that
  // the connection closes.
  RawResponse r = client.request("GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(r.header("Connection"), "keep-alive");
  // That this second request is answered at all shows that the first one left the connection open.
  EXPECT_EQ(client.request("GET /echo?again HTTP/1.0\r\n\r\n").body, "GET /echo?again");
}

TEST(HttpServer, RoutesMatchRawCaseSensitivePiecesAndHandTheirParametersOn) {
  TestHttpServer server(testApplication());
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  for (const Case& c : {
           // Empty pieces between slashes do not count, and nothing is decoded:
           // //v1//tasks//a+b%20c// matches v1/tasks/:id with id=a+b%20c. Fixed pieces compare
           // byte for byte, so V1 and t%61sks give 404. A parameter accepts any piece, even one
           // spelled like a fixed piece, such as "links" as an id. A path that matches only under
           // another method gives 405 instead of 404.
           Case{get("/v1/tasks/VT%2D0001?x=1"), 200, "/v1/tasks/VT%2D0001 id=VT%2D0001"},
           Case{get("/v1/tasks/VT-0001/"), 200, "/v1/tasks/VT-0001/ id=VT-0001"},
           Case{get("//v1//tasks//a+b%20c//"), 200, "//v1//tasks//a+b%20c// id=a+b%20c"},
           Case{get("/v1/tasks/tasks"), 200, "/v1/tasks/tasks id=tasks"},
           Case{"DELETE /v1/tasks/links/links/VT%2D2 HTTP/1.1\r\n\r\n", 200, "id=links linkedID=VT%2D2 "},
           Case{"DELETE //v1/tasks//VT-1/links/VT-2 HTTP/1.1\r\n\r\n", 200, "id=VT-1 linkedID=VT-2 "},
           Case{get("/V1/Tasks/VT-0001"), 404, R"({"error":{"message":"Not Found"}})"},
           Case{get("/v1/tasks"), 404, R"({"error":{"message":"Not Found"}})"},
           Case{get("/v1/t%61sks/VT-1"), 404, R"({"error":{"message":"Not Found"}})"},
           Case{post("/v1/tasks/VT-0001", ""), 405, R"({"error":{"message":"Method Not Allowed"}})"},
           Case{"DELETE /v1/tasks/VT-0001 HTTP/1.1\r\n\r\n", 200, "deleted"},
       }) {
    HttpTestClient client(server.port());
    RawResponse r = client.request(c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.body, c.body) << c.request;
  }
  // No HEAD routes: 405, and a HEAD answer never carries body bytes.
  HttpTestClient client(server.port());
  ASSERT_TRUE(client.send("HEAD /echo HTTP/1.1\r\n\r\n"));
  // The answer announces the length of a body that it does not send, so the client is told to
  // expect none; otherwise it would wait for bytes that never come.
  RawResponse head = client.read(true);
  EXPECT_EQ(head.status, 405);
  EXPECT_NE(head.header("Content-Length"), "0");
  // Stray body bytes after the HEAD answer would be taken for the start of this response and break
  // the check.
  EXPECT_EQ(client.request(get("/echo")).body, "GET /echo");
}

TEST(HttpServer, ErrorsBecomeJSONMessagesOrEmpty500s) {
  TestHttpServer server(testApplication());
  struct Case {
    std::string kind;
    int status;
    std::string body;
    bool json;
  };
  // Only an HttpError's own status and message reach the client, with its quotes escaped for JSON.
  // A standard exception and a thrown int, which has no what() at all, both give a bare 500, so no
  // internal detail leaks into the body.
  for (const Case& c : {Case{"http", 418, R"({"error":{"message":"a \"quoted\" message"}})", true},
                        Case{"std", 500, "", false}, Case{"int", 500, "", false}}) {
    HttpTestClient client(server.port());
    RawResponse r = client.request(get("/fail?kind=" + c.kind));
    EXPECT_EQ(r.status, c.status) << c.kind;
    EXPECT_EQ(r.body, c.body) << c.kind;
    // Even the empty 500 must state a length of 0, or a client on a kept-alive connection could
    // not tell where the answer ends.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size())) << c.kind;
    EXPECT_EQ(r.hasHeader("Content-Type"), c.json) << c.kind;
    EXPECT_EQ(r.header("Server"), "VorantideServer");
    EXPECT_TRUE(r.hasHeader("Date"));
    // The connection stays usable after an error.
    EXPECT_EQ(client.request(get("/echo")).status, 200) << c.kind;
  }
}

TEST(HttpServer, RequestLoggerLinesCarryMethodPathAndId) {
  std::vector<std::string> lines;
  std::mutex mutex;
  // The sink can be called from a thread other than the test's, hence the lock around the shared
  // vector.
  log::setSink([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  {
    Application app = testApplication();
    app.router().addMiddleware(std::make_shared<RequestLoggerMiddleware>());
    TestHttpServer server(app);
    HttpTestClient client(server.port());
    // The token is sent so that the last check can prove that header values stay out of the log.
    client.request(get("/echo?a=1", "Authorization: Bearer secret-token\r\n"));
  }
  // The sink refers to local variables, so it is removed before they go out of scope. The server
  // is already destroyed at this point, and the lines are then read without the lock.
  log::resetSink();
  std::string all;
  for (auto& l : lines) all += l;
  // The search stops right after "request.id=" because the id's value is not known to the test.
  EXPECT_NE(all.find("info [VorantideServer] Request request.id="), std::string::npos) << all;
  EXPECT_NE(all.find("request.method=GET request.path=\"/echo?a=1\""), std::string::npos) << all;
  EXPECT_EQ(all.find("secret-token"), std::string::npos) << all;
}

} // namespace
} // namespace vorantide::platform::http
