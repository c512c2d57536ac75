/*
 * Pins down how a request's target, query, bearer token and JSON body are interpreted, and how a
 * value becomes a JSON response. Requests are built directly from strings, without a connection.
 * Sample provides the decode and encode functions for the body tests, where decoding failures must
 * surface as an HttpError with a status and message.
 */
#include "platform/http/http_error.h"
#include "platform/http/json_body.h"
#include "platform/http/request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vorantide::platform::http {
namespace {

TEST(Request, PathIsTheRawTargetBeforeTheQuery) {
  struct Case {
    std::string target;
    std::string path;
    std::string query;
  };
  // Only the first question mark splits, so a later one stays in the query. An empty path becomes
  // "/", and %2D stays encoded.
  for (const Case& c : {Case{"/v1/tasks/VT%2D0001?x=1", "/v1/tasks/VT%2D0001", "x=1"}, Case{"?a=b", "/", "a=b"},
                        Case{"", "/", ""}, Case{"/a?b?c", "/a", "b?c"}}) {
    Request request("GET", c.target);
    EXPECT_EQ(request.path(), c.path) << c.target;
    EXPECT_EQ(request.rawQuery(), c.query) << c.target;
  }
}

TEST(Request, QueryGivesTheFirstValuePercentDecodedWithPlusKept) {
  // Keys are decoded before they are compared, so %6Bey is found as "key". The malformed escape
  // %zz is kept as written.
  Request request("GET", "/e?after=5&after=9&q=a+b%20c&empty=&bare&bad=%zz&%6Bey=v&caf%C3%A9=1");
  struct Case {
    std::string key;
    std::optional<std::string> value;
  };
  // A key without a value gives an empty string, while an absent key gives nullopt.
  for (const Case& c : {Case{"after", "5"}, Case{"q", "a+b c"}, Case{"empty", ""}, Case{"bare", ""}, Case{"bad", "%zz"},
                        Case{"key", "v"}, Case{"café", "1"}, Case{"missing", std::nullopt}}) {
    EXPECT_EQ(request.query(c.key), c.value) << c.key;
  }
}

TEST(Request, BearerTokenNeedsExactlyTheBearerPrefix) {
  struct Case {
    std::vector<Header> headers;
    std::optional<std::string> token;
  };
  // The header name matches in any case, but the scheme must be spelled "Bearer" with one space.
  // Everything after that space is the token, further spaces included, and it may be empty.
  for (const Case& c : {
           Case{{{"Authorization", "Bearer abc"}}, "abc"},
           Case{{{"authorization", "Bearer abc "}}, "abc "},
           Case{{{"AUTHORIZATION", "Bearer "}}, ""},
           Case{{{"Authorization", "Bearer  x"}}, " x"},
           Case{{{"Authorization", "bearer abc"}}, std::nullopt},
           Case{{{"Authorization", "Basic abc"}}, std::nullopt},
           Case{{{"Authorization", "Bearer"}}, std::nullopt},
           Case{{{"X-Other", "Bearer abc"}}, std::nullopt},
           Case{{}, std::nullopt},
       }) {
    Request request("GET", "/", c.headers);
    EXPECT_EQ(request.bearerToken(), c.token) << (c.headers.empty() ? "" : c.headers[0].value);
  }
}

struct Sample {
  std::string title;
  int count = 0;
  static Sample decode(const json::ObjectReader& in) {
    // Braced initialisation runs left to right, so title is read before count.
    return {in.required<std::string>("title"), in.required<int>("count")};
  }
  void encode(json::ObjectWriter& out) const {
    out.field("title", title);
    out.field("count", count);
  }
};

TEST(Request, BodyDecodingAnswers413And400WithTheDecodersMessage) {
  // The unknown key x is ignored.
  EXPECT_EQ(decodeBody<Sample>(Request("POST", "/", {}, R"({"title":"t","count":2,"x":0})")).count, 2);

  struct Case {
    std::string body;
    std::string message;
  };
  // A wrong type, a null and an absent key each have their own message.
  for (const Case& c : {Case{R"({"title":1,"count":2})", "Type mismatch for `title` key, expected `String` type."},
                        Case{R"({"title":null,"count":2})", "Value not found for `title` key."},
                        Case{R"({"count":2})", "Coding key `title` not found."}}) {
    try {
      decodeBody<Sample>(Request("POST", "/", {}, c.body));
      ADD_FAILURE() << c.body;
    } catch (const HttpError& e) {
      EXPECT_EQ(e, HttpError(400, c.message));
    }
  }
  try {
    decodeBody<Sample>(Request("POST", "/", {}, ""));
    ADD_FAILURE();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 400);
    // rfind from position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(e.message().rfind("The given data was not valid input: ", 0), 0u) << e.message();
  }
  // The last argument marks the body as too large. The body is empty here as well, yet the answer
  // is 413 and not 400, so the mark takes precedence over parsing.
  Request oversized("POST", "/", {}, "", true);
  try {
    decodeBody<Sample>(oversized);
    ADD_FAILURE();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 413);
  }
}

TEST(Request, JSONResponsesCarryTheContentTypeAndStatus) {
  Response r = jsonResponse(Sample{"t", 1}, 201);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"title":"t","count":1})");
  // header returns a pointer, so it is checked for null before being dereferenced. The two
  // spellings show that lookup ignores case.
  ASSERT_NE(r.header("content-type"), nullptr);
  EXPECT_EQ(*r.header("Content-Type"), "application/json; charset=utf-8");
}

} // namespace
} // namespace vorantide::platform::http
