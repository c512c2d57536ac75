// Requests the HTTP server refuses before or around a handler: head limits (431), the body limit
// (413), malformed requests (400), and requests answered from their head alone.

#include "server_test_support.h"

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

// Each limit is tried at its last accepted value and one above it, so a shift by one in either
// direction fails. The refused cases must also close the connection, as the rest of an oversized
// head is not worth reading.
TEST(HttpServer, HeadLimitsAnswer431AndClose) {
  TestHttpServer server(testApplication());
  auto withFields = [](int count) {
    // The loop adds one field fewer than asked: for 256 it makes X-F1 to X-F255, and Host
    // completes the count.
    std::string extra;
    // "Host" is one field already.
    for (int i = 1; i < count; ++i) extra += "X-F" + std::to_string(i) + ": v\r\n";
    return get("/echo", extra);
  };
  // A field counts its name and its value.
  auto withField = [](std::size_t bytes) { return get("/echo", "X-Big: " + std::string(bytes - 5, 'a') + "\r\n"); };
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // The name "X-Big" takes 5 of the counted bytes, so the 81920-byte field has a value of 81915
  // characters. The colon, the space and the line end are not counted.
  for (const Case& c :
       {Case{"256 fields", withFields(256), 200}, Case{"257 fields", withFields(257), 431},
        Case{"81920-byte field", withField(81920), 200}, Case{"81921-byte field", withField(81921), 431}}) {
    HttpTestClient client(server.port());
    RawResponse r = client.request(c.request);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 431) {
      EXPECT_EQ(r.header("Connection"), "close") << c.name;
      EXPECT_TRUE(client.closedByPeer(2s)) << c.name;
    }
  }
  // The whole head is capped too: 16 fields of 80000 bytes pass 1 MiB.
  std::string extra;
  // Each field stays below the 81920-byte limit and there are far fewer than 256, so only the
  // total can cause the refusal: 16 times 80000 is 1280000 bytes, against 1048576 in 1 MiB.
  for (int i = 0; i < 16; ++i) extra += "X-H" + std::to_string(i) + ": " + std::string(80000, 'b') + "\r\n";
  HttpTestClient client(server.port());
  EXPECT_EQ(client.request(get("/echo", extra)).status, 431);
}

TEST(HttpServer, BodyLimitIsRaisedOnlyWhenTheHandlerReadsTheBody) {
  TestHttpServer server(testApplication());
  const std::size_t limit = 2 * 1024 * 1024;
  {
    HttpTestClient client(server.port());
    RawResponse r = client.request(post("/body", std::string(limit, 'x')));
    EXPECT_EQ(r.status, 200);
    // The limit is inclusive: a body of exactly 2097152 bytes is served, and the handler reports
    // its size and its first 16 bytes.
    EXPECT_EQ(r.body, std::to_string(limit) + ":" + std::string(16, 'x'));
  }
  struct Case {
    const char* target;
    bool chunked;
    int status;
  };
  // The same oversized body gives 413 where the handler reads it, but 401 on /guarded, whose
  // handler refuses before touching it. The size must not mask the handler's own answer.
  for (const Case& c : {Case{"/body", false, 413}, Case{"/body", true, 413}, Case{"/guarded", false, 401}}) {
    HttpTestClient client(server.port());
    std::string body(limit + 1, 'x');
    std::string request;
    if (c.chunked) {
      char size[32];
      // A chunk size is written in hexadecimal, so 2097153 bytes are announced as 200001.
      std::snprintf(size, sizeof size, "%zx", body.size());
      request = std::string("POST ") + c.target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + size +
                "\r\n" + body + "\r\n0\r\n\r\n";
    } else {
      request = post(c.target, body);
    }
    // The result of the send is left unchecked, since the server may answer and close while the
    // body is still on its way; what counts is the answer read next.
    client.send(request);
    RawResponse r = client.read();
    EXPECT_EQ(r.status, c.status) << c.target << " chunked=" << c.chunked;
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(client.closedByPeer(3s));
  }
}

// A request that cannot succeed is answered as soon as its head is in, its body never read and
// never invited: the client sends the head alone here and still gets its answer, and the
// connection is closed after it.
TEST(HttpServer, RequestsRefusedWhateverTheBodyAreAnsweredFromTheHead) {
  TestHttpServer server(testApplication());
  const std::size_t limit = 2 * 1024 * 1024;
  auto head = [](std::string_view method, std::string_view target, std::string_view fields) {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(fields) + "\r\n";
  };
  char chunkSize[32];
  // The line end is part of this text, so the chunk's data can follow it directly.
  std::snprintf(chunkSize, sizeof chunkSize, "%zx\r\n", limit + 1);
  struct Case {
    const char* what;
    std::string sent; // the whole of what the client sends
    int status;
  };
  for (const Case& c : {
           // Apart from the last case, the announced body is never sent, so a server that waited
           // for it would not answer. The last case sends one chunk of 2097153 bytes without the
           // closing chunk: the request never completes, and the 413 has to come from the running
           // count. The length announced in the case before it is one byte over the limit, too.
           Case{"unknown route", head("POST", "/nowhere", "Content-Length: 100000\r\n"), 404},
           Case{"route without the method", head("PUT", "/body", "Content-Length: 100000\r\n"), 405},
           Case{"no token", head("POST", "/token", "Content-Length: 100000\r\n"), 401},
           Case{"no token, chunked", head("POST", "/token", "Transfer-Encoding: chunked\r\n"), 401},
           Case{"no token, continue expected",
                head("POST", "/token", "Content-Length: 100000\r\nExpect: 100-continue\r\n"), 401},
           Case{"announced length over the limit", head("POST", "/body", "Content-Length: 2097153\r\n"), 413},
           Case{"chunked body growing past the limit",
                head("POST", "/body", "Transfer-Encoding: chunked\r\n") + chunkSize + std::string(limit + 1, 'x'), 413},
       }) {
    HttpTestClient client(server.port(), 3s);
    ASSERT_TRUE(client.send(c.sent)) << c.what;
    // The first answer read must already be the final one. In the case that expects 100-continue,
    // an interim 100 would fail the status check.
    RawResponse r = client.read();
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.header("Connection"), "close") << c.what;
    EXPECT_TRUE(client.closedByPeer(3s)) << c.what;
  }

  // With a token the body is invited and read as before.
  HttpTestClient client(server.port());
  ASSERT_TRUE(
      client.send(head("POST", "/token", "Authorization: Bearer t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n")));
  EXPECT_EQ(client.read().status, 100);
  RawResponse r = client.request("abc");
  EXPECT_EQ(r.status, 200);
  // The route answers with the number of body bytes it read, here the three of "abc".
  EXPECT_EQ(r.body, "3");
}

TEST(HttpServer, MalformedRequestsAnswer400AndClose) {
  TestHttpServer server(testApplication());
  for (std::string bad : {
           // In turn: no valid request line, a header line without a colon, an unsupported
           // version, two lengths that disagree, a chunk size that is not hexadecimal, and a bare
           // carriage return inside a value. With lengths 3 and 4 for "abcd", the "d" could belong
           // to the body or begin the next request. The bad chunk size comes after a valid head,
           // so the failure shows only while the body is read.
           std::string("GARBAGE\r\n\r\n"),
           std::string("GET /echo HTTP/1.1\r\nBad Header\r\n\r\n"),
           std::string("GET /echo HTTP/9.9\r\n\r\n"),
           std::string("POST /body HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"),
           std::string("POST /body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"),
           std::string("GET /echo HTTP/1.1\r\nX: a\rb\r\n\r\n"),
       }) {
    HttpTestClient client(server.port());
    RawResponse r = client.request(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8") << bad;
    // Once the framing is in doubt, the server cannot tell where a next request would begin, so
    // the connection must not be reused.
    EXPECT_TRUE(client.closedByPeer(2s)) << bad;
  }
}

} // namespace
} // namespace vorantide::platform::http
