// The code-to-session client against a real HTTP peer on loopback standing in for WeChat.

#include "server/services/wechat_service.h"

#include "platform/json/decoding_error.h"
#include "platform/net/http_client_error.h"
#include "platform/pg/pg_test_support.h"
#include "server/services/wechat_error.h"
#include "support/stub_http_server.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <functional>
#include <variant>

namespace vorantide::server {
namespace {

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::StubHttpServer;
using testing::StubResponse;

// Runs code2Session against a StubHttpServer and checks the request it sends, how each answer maps
// to a session or an error, and the limits, cancellation and base URL rules. Ordinary calls go
// through call(), which turns a thrown error into an Outcome that can be compared field by field;
// the cancellation test drives its own io_context because it has to signal the call midway. The &
// and = in the secret would break the query if left unencoded. Its start, s3cr, reads the same raw
// or percent-encoded, so searching error texts for it catches both forms.
constexpr const char* kSecret = "s3cr&t=Value";

// What a call ended in: the session, or the error's type and text.
struct Outcome {
  std::optional<WechatSessionResponse> session;
  std::string errorType; // "WechatError", "DecodingError", "HttpClientError"
  std::string errorText;
  // Set only for a WechatError. An empty optional never equals a kind, so comparing this field
  // also fails when the call succeeded or threw another type.
  std::optional<WechatError::Kind> wechatKind;
  std::optional<platform::net::HttpClientError::Kind> transportKind;
};

// Each call gets a fresh io_context, so no state carries over between cases. An exception of a
// type not caught here passes through and fails the test in gtest.
Outcome call(const WechatService& service, const std::string& code) {
  boost::asio::io_context io;
  Outcome outcome;
  try {
    outcome.session = testing::runAsync(io, service.code2Session(code));
  } catch (const WechatError& e) {
    outcome = {std::nullopt, "WechatError", e.what(), e.kind(), std::nullopt};
  } catch (const platform::json::DecodingError& e) {
    outcome = {std::nullopt, "DecodingError", e.what(), std::nullopt, std::nullopt};
  } catch (const platform::net::HttpClientError& e) {
    outcome = {std::nullopt, "HttpClientError", e.what(), std::nullopt, e.kind()};
  }
  return outcome;
}

StubResponse json(std::string body, int status = 200) {
  return StubResponse{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

TEST(WechatServiceTest, SendsOneGetWithTheFourQueryValuesEncoded) {
  StubHttpServer stub([](const RecordedRequest&) { return json(R"({"openid":"o1"})"); });
  // The trailing slash checks that joining base and path does not double it: the expected path
  // starts with a single slash.
  WechatService service("wx app", kSecret, stub.baseURL() + "/");
  // Each character tests one encoding rule: & and = would split the query, the space must become
  // %20, a literal + must become %2B so it is not read as a space, and é goes out as its two UTF-8
  // bytes, %C3%A9.
  Outcome outcome = call(service, "a&b=c d+é");
  ASSERT_TRUE(outcome.session) << outcome.errorText;

  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path(), "/sns/jscode2session");
  EXPECT_EQ(requests[0].query(), "appid=wx%20app&secret=s3cr%26t%3DValue&js_code=a%26b%3Dc%20d%2B%C3%A9"
                                 "&grant_type=authorization_code");
  EXPECT_EQ(requests[0].body, "");
}

TEST(WechatServiceTest, AnswersTable) {
  struct Case {
    const char* what;
    StubResponse answer;
    std::function<void(const Outcome&)> check;
  };
  // The inner lambda captures by value because it is stored in the table and runs long after these
  // parameters are gone.
  auto wechatError = [](WechatError::Kind kind, std::string text) {
    return [kind, text](const Outcome& o) {
      EXPECT_EQ(o.wechatKind, kind);
      EXPECT_EQ(o.errorText, text);
    };
  };
  auto decodingError = [](const Outcome& o) { EXPECT_EQ(o.errorType, "DecodingError") << o.errorText; };

  // The rows also pin down precedence. A nonzero errcode wins even when an openid is present,
  // errcode 0 is no error by itself, an empty openid counts as present while an absent one is
  // missingOpenID, and status 500 fails the request although its body would decode. Null keys read
  // as absent, unknown keys are ignored, and an errcode of the wrong JSON type is a decoding
  // error.
  std::vector<Case> cases{
      {"success with every field",
       json(R"({"openid":"o-1","session_key":"sk","unionid":"u-1","errcode":0,"extra":[1]})"),
       [](const Outcome& o) {
         ASSERT_TRUE(o.session) << o.errorText;
         EXPECT_EQ(*o.session, (WechatSessionResponse{"o-1", "sk", "u-1", 0, std::nullopt}));
       }},
      {"empty openid and null keys", json(R"({"openid":"","session_key":null,"errmsg":null})"),
       [](const Outcome& o) {
         ASSERT_TRUE(o.session) << o.errorText;
         EXPECT_EQ(*o.session, (WechatSessionResponse{"", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
       }},
      {"errcode with errmsg", json(R"({"errcode":40029,"errmsg":"invalid code","openid":"o"})"),
       wechatError(WechatError::Kind::wechatAPIError, "WeChat API error 40029: invalid code")},
      {"errcode without errmsg", json(R"({"errcode":-1})"),
       wechatError(WechatError::Kind::wechatAPIError, "WeChat API error -1: Unknown error")},
      {"errcode 0 without openid", json(R"({"errcode":0,"session_key":"sk"})"),
       wechatError(WechatError::Kind::missingOpenID, "Missing openid in WeChat response")},
      {"status 500 with a good body", json(R"({"openid":"o"})", 500),
       wechatError(WechatError::Kind::requestFailed, "WeChat API request failed")},
      {"redirect without a target", StubResponse{302, {}, ""},
       wechatError(WechatError::Kind::requestFailed, "WeChat API request failed")},
      {"body that is not JSON", StubResponse{200, {}, "<html>busy</html>"}, decodingError},
      {"errcode sent as text", json(R"({"errcode":"40029","errmsg":"x"})"), decodingError},
      {"a JSON array", json(R"([])"), decodingError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StubHttpServer stub([&](const RecordedRequest&) { return c.answer; });
    Outcome outcome = call(WechatService("app", kSecret, stub.baseURL()), "code");
    c.check(outcome);
    // Runs for every row; on success the text is empty and the check holds trivially.
    EXPECT_EQ(outcome.errorText.find("s3cr"), std::string::npos) << outcome.errorText;
  }
}

TEST(WechatServiceTest, TransportLimitsEndTheCall) {
  StubHttpServer slow([](const RecordedRequest&) {
    StubResponse r = json(R"({"openid":"late"})");
    // Far beyond the 200ms limit below, so the timeout ends the call well before the answer is
    // due.
    r.delay = 3s;
    return r;
  });
  Outcome timedOut = call(WechatService("app", kSecret, slow.baseURL(), {.timeout = 200ms}), "code");
  EXPECT_EQ(timedOut.transportKind, platform::net::HttpClientError::Kind::timedOut) << timedOut.errorText;

  // The body is 21 + 4096 + 2 = 4119 bytes, over the 1024 allowed. It is valid JSON with an
  // openid, so only the size can make the call fail.
  StubHttpServer big(
      [](const RecordedRequest&) { return json(R"({"openid":"o","pad":")" + std::string(4096, 'x') + "\"}"); });
  Outcome tooLarge = call(WechatService("app", kSecret, big.baseURL(), {.maxResponseBytes = 1024}), "code");
  EXPECT_EQ(tooLarge.transportKind, platform::net::HttpClientError::Kind::responseTooLarge) << tooLarge.errorText;

  Outcome refused =
      call(WechatService("app", kSecret, "http://127.0.0.1:" + std::to_string(StubHttpServer::closedPort())), "c");
  EXPECT_EQ(refused.transportKind, platform::net::HttpClientError::Kind::connectionFailed) << refused.errorText;

  for (const Outcome& o : {timedOut, tooLarge, refused}) {
    EXPECT_EQ(o.errorText.find("s3cr"), std::string::npos) << o.errorText;
  }
}

TEST(WechatServiceTest, ACancelledCallEndsWithTheCancellationErrorAndStopsTheExchange) {
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  StubHttpServer slow([&](const RecordedRequest&) {
    // Cancelling from the handler means the request has already arrived, so the signal hits an
    // exchange in progress. A cancellation_signal is not thread-safe; post makes emit run on the
    // thread that runs io, whichever thread calls this handler.
    boost::asio::post(io, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
    StubResponse r = json(R"({"openid":"late"})");
    // Longer than the 20s wait at the end, so a close seen there comes from the client giving up,
    // not from a finished answer.
    r.delay = 30s;
    return r;
  });
  WechatService service("app", kSecret, slow.baseURL());
  // Two levels of emptiness: no value means the completion handler never ran, while a null
  // exception_ptr means the call returned a session.
  std::optional<std::exception_ptr> outcome;
  boost::asio::co_spawn(io, service.code2Session("code"),
                        boost::asio::bind_cancellation_slot(cancel.slot(),
                                                            [&](std::exception_ptr e, WechatSessionResponse) {
                                                              outcome = e;
                                                            }));
  io.run();
  ASSERT_TRUE(outcome.has_value());
  try {
    if (*outcome) std::rethrow_exception(*outcome);
    ADD_FAILURE() << "the call answered";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  }
  EXPECT_TRUE(slow.waitForClosedByClient(1, 20s));
}

TEST(WechatServiceTest, DefaultLimitsAreTenSecondsToConnectSixtyInAllAndOneMebibyte) {
  // Tests that pass limits name a single field, so the other fields keep these defaults.
  WechatServiceLimits limits;
  EXPECT_EQ(limits.connectTimeout, 10s);
  EXPECT_EQ(limits.timeout, 60s);
  EXPECT_EQ(limits.maxResponseBytes, 1024u * 1024u);
  EXPECT_EQ(WechatService("app", kSecret).apiBase(), "https://api.weixin.qq.com");
}

TEST(WechatServiceTest, PlainHttpIsRefusedUnlessTheBaseIsOnLoopback) {
  StubHttpServer stub([](const RecordedRequest&) { return json(R"({"openid":"o"})"); });
  std::string port = std::to_string(stub.port());
  // Covers plain http to other hosts, a wrong scheme, user info and a query on loopback, and text
  // that is no URL. The loopback entries carry the stub's live port, so a request that slipped
  // through would be recorded. The explicit std::string elements give the braced list one element
  // type.
  for (const std::string& base : {std::string("http://example.invalid"), "http://wechat.invalid:" + port,
                                  "ftp://127.0.0.1:" + port, "http://user:pw@127.0.0.1:" + port,
                                  "http://127.0.0.1:" + port + "/?x=1", std::string("not a url"), std::string()}) {
    Outcome outcome = call(WechatService("app", kSecret, base), "code");
    EXPECT_EQ(outcome.wechatKind, WechatError::Kind::invalidURL) << base;
    EXPECT_EQ(outcome.errorText, "Invalid WeChat API URL") << base;
  }
  // Has to come before the accepted bases below, whose calls do reach the stub.
  EXPECT_TRUE(stub.requests().empty());

  for (const std::string& base : {"http://127.0.0.1:" + port, "http://localhost:" + port}) {
    EXPECT_TRUE(call(WechatService("app", kSecret, base), "code").session) << base;
  }
}

} // namespace
} // namespace vorantide::server
