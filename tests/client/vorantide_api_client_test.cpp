/*
 * Runs VorantideAPIClient over real HTTP against a stub server and checks both directions: the
 * method, target, headers and body that arrive, and the value or exception the caller gets back.
 * Calls are awaitables; most tests drive them to completion with runAwaitable, while the overlap
 * and cancellation tests run them on an io_context of their own. The stub answers through a
 * handler and records what it receives, so a test makes its calls first and reads the recorded
 * requests afterwards. The last test needs no server and checks how RemoteConfig is read from an
 * environment map.
 */
#include "client/remote_client_error.h"
#include "client/remote_config_error.h"
#include "client/vorantide_api_client.h"

#include "platform/json/codec.h"
#include "platform/net/http_client_error.h"

#include "support/run_awaitable.h"
#include "support/stub_http_server.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <functional>

using namespace vorantide::client;
using vorantide::platform::json::DecodingError;
using vorantide::platform::json::parseJSON;
using vorantide::platform::net::HttpClient;
using vorantide::platform::net::HttpClientError;
using vorantide::testing::RecordedRequest;
using vorantide::testing::runAwaitable;
using vorantide::testing::StubHttpServer;
using vorantide::testing::StubResponse;
using namespace std::chrono_literals;

namespace {

// The watermark 3 is what the bootstrapSync row must hand back, so it has to differ from the 6 in
// the event page below for a mix-up to show.
const char* kSnapshot = R"({"schemaVersion":1,"serverID":"s","deviceID":"D","highWatermarkEventID":3,
  "serverTime":"2024-05-01T10:00:00Z","tasks":[],"taskLinks":[]})";
const char* kPage = R"({"schemaVersion":1,"events":[{"id":6,"type":"task_queued","payload":{},
  "createdAt":"2024-05-01T10:00:00Z"}],"nextCursor":6,"highWatermarkEventID":6,"hasMore":false})";

// Matches on the path without its query, so "/events?after=5&limit=100" still gets the event page.
// Other routes get their own target echoed, which lets a test see that the body comes back as
// sent. The typed calls need the JSON branches, because an echo would not decode.
StubResponse answerByPath(const RecordedRequest& r) {
  if (r.path().ends_with("/sync/bootstrap")) return {200, {}, kSnapshot, {}};
  if (r.path().ends_with("/events")) return {200, {}, kPage, {}};
  if (r.path().ends_with("/devices/register")) return {200, {}, R"({"deviceToken":"new-token","other":1})", {}};
  return {200, {}, "answer:" + r.target, {}};
}

std::shared_ptr<HttpClient> session() { return std::make_shared<HttpClient>(); }

template <class T>
std::string failureMessage(boost::asio::awaitable<T> call) {
  try {
    runAwaitable(std::move(call));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

} // namespace

// Each row holds a deferred call and the request it must cause. The calls run in table order, and
// row i is then compared with recorded request i, so a call that sent two requests or none would
// break the count check.
TEST(VorantideAPIClient, SendsOneRequestPerCallAsTheRouteExpects) {
  StubHttpServer stub(answerByPath);
  VorantideAPIClient api(RemoteConfig{stub.baseURL() + "/base/", "dev-token"}, session());
  using Call = std::function<std::string()>;
  // Blocks until the call is finished, so the next row starts after this one's request has been
  // recorded.
  auto bytes = [](boost::asio::awaitable<std::string> a) { return runAwaitable(std::move(a)); };

  struct Row {
    Call call;
    const char* method;
    const char* target;
    std::optional<const char*> body; // JSON, compared parsed; none: no body
  };
  const Row rows[] = {
      {[&] {
         // The request is a named local so that it stays alive while the call runs. Its unset
         // fields must be left out of the JSON, while isAutoExecutable is sent even when false.
         VorantideAPIClient::AddTaskRequest request{.title = "T", .body = "B", .source = "cli"};
         return bytes(api.addTask(request));
       },
       "POST", "/base/v1/tasks", R"({"title":"T","body":"B","source":"cli","isAutoExecutable":false})"},
      {[&] {
         VorantideAPIClient::AddTaskRequest request{.title = "T",
                                                    .body = "B",
                                                    .source = "cli",
                                                    .project = "p",
                                                    .originalBody = "o",
                                                    .taskType = "bug",
                                                    .priority = "1",
                                                    .isAutoExecutable = true,
                                                    .executionSource = "manual"};
         return bytes(api.addTask(request));
       },
       "POST", "/base/v1/tasks",
       R"({"title":"T","body":"B","source":"cli","project":"p","originalBody":"o","taskType":"bug",
           "priority":"1","isAutoExecutable":true,"executionSource":"manual"})"},
      {[&] { return bytes(api.listTasks({}, {}, {})); }, "GET", "/base/v1/tasks", std::nullopt},
      {[&] { return bytes(api.listTasks({}, {}, "x")); }, "GET", "/base/v1/tasks?q=x", std::nullopt},
      {[&] { return bytes(api.listTasks("running", "p x", "a b+c&d=e#?")); }, "GET",
       "/base/v1/tasks?state=running&project=p%20x&q=a%20b+c%26d=e%23?", std::nullopt},
      {[&] { return bytes(api.showTask("VT-0001")); }, "GET", "/base/v1/tasks/VT-0001", std::nullopt},
      {[&] { return bytes(api.showTask("")); }, "GET", "/base/v1/tasks", std::nullopt},
      {[&] { return bytes(api.showTask("a/b")); }, "GET", "/base/v1/tasks/a/b", std::nullopt},
      {[&] { return bytes(api.showTask("a b?c#d")); }, "GET", "/base/v1/tasks/a%20b%3Fc%23d", std::nullopt},
      {[&] {
         // From here down the rows cover the routes below one task, then registration and sync.
         // Patching with nothing set still sends "{}", and unlinking carries the relation in the
         // query because its DELETE has no body.
         return bytes(api.submitTask("VT-0001", "plan", {"a.cpp", "b.cpp"}));
       },
       "POST", "/base/v1/tasks/VT-0001/submit", R"({"plan":"plan","changes":["a.cpp","b.cpp"]})"},
      {[&] { return bytes(api.doneTask("VT-0001", "ok")); }, "POST", "/base/v1/tasks/VT-0001/done",
       R"({"outcome":"ok"})"},
      {[&] { return bytes(api.patchTask("VT-0001", {}, {}, {})); }, "PATCH", "/base/v1/tasks/VT-0001", "{}"},
      {[&] { return bytes(api.patchTask("VT-0001", "b", {}, "3")); }, "PATCH", "/base/v1/tasks/VT-0001",
       R"({"body":"b","priority":"3"})"},
      {[&] { return bytes(api.linkTask("VT-0001", "blockedBy", "VT-0002")); }, "POST", "/base/v1/tasks/VT-0001/links",
       R"({"relation":"blockedBy","linkedTaskID":"VT-0002"})"},
      {[&] { return bytes(api.unlinkTask("VT-0001", "blocks", "VT-0002")); }, "DELETE",
       "/base/v1/tasks/VT-0001/links/VT-0002?relation=blocks", std::nullopt},
      {[&] { return bytes(api.setTaskState("VT-0001", "paused")); }, "POST", "/base/v1/tasks/VT-0001/state",
       R"({"state":"paused"})"},
      {[&] { return bytes(api.linkSession("VT-0001", "S-1")); }, "POST", "/base/v1/tasks/VT-0001/session-link",
       R"({"sessionID":"S-1"})"},
      {[&] { return runAwaitable(api.registerDevice("INV", "laptop")); }, "POST", "/base/v1/devices/register",
       R"({"invitationCode":"INV","deviceName":"laptop"})"},
      {[&] { return std::to_string(runAwaitable(api.bootstrapSync()).highWatermarkEventID); }, "GET",
       "/base/v1/sync/bootstrap", std::nullopt},
      {[&] { return std::to_string(runAwaitable(api.listEventPage(5, 100)).nextCursor); }, "GET",
       "/base/v1/events?after=5&limit=100", std::nullopt},
  };

  // The answers keep the row order too, and the checks after the loop pick them by index.
  // Inserting a row before the last ones shifts the indexes 17, 18 and 19.
  std::vector<std::string> answers;
  for (const auto& row : rows) answers.push_back(row.call());
  auto seen = stub.requests();
  // Must stop the test on a mismatch: the loop below indexes rows by request number and would run
  // past the table if more requests than rows had arrived.
  ASSERT_EQ(seen.size(), std::size(rows));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const Row& row = rows[i];
    const RecordedRequest& r = seen[i];
    // Names the row in a failure message, since the assertions in the loop are shared by the whole
    // table.
    SCOPED_TRACE(std::string(row.method) + " " + row.target);
    EXPECT_EQ(r.method, row.method);
    EXPECT_EQ(r.target, row.target);
    EXPECT_EQ(r.header("Accept"), "application/json");
    // Registration is the call that obtains a token, so it must go out without an Authorization
    // header even though this client was configured with one.
    bool registration = r.path().ends_with("/devices/register");
    EXPECT_EQ(r.header("Authorization"), registration ? std::nullopt : std::optional<std::string>("Bearer dev-token"));
    if (row.body) {
      // Compared as parsed JSON, so key order and the line breaks in the expected text do not
      // matter. The raw body is printed on failure.
      EXPECT_EQ(parseJSON(r.body), parseJSON(*row.body)) << r.body;
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(r.body, "");
      // A call without a body must not announce a content type either.
      EXPECT_EQ(r.header("Content-Type"), std::nullopt);
    }
  }
  EXPECT_EQ(answers[0], "answer:/base/v1/tasks");
  // registerDevice returns the deviceToken member alone, and the extra member "other" in the
  // answer must not disturb it.
  EXPECT_EQ(answers[17], "new-token");
  EXPECT_EQ(answers[18], "3");
  EXPECT_EQ(answers[19], "6");

  // startTask sends exactly the two bytes "{}".
  runAwaitable(api.startTask("VT-0001"));
  // Asks the stub again, because the earlier list was taken before this call. The body is compared
  // as text here, not parsed, so "{ }" would fail.
  auto start = stub.requests().back();
  EXPECT_EQ(start.method, "POST");
  EXPECT_EQ(start.target, "/base/v1/tasks/VT-0001/start");
  EXPECT_EQ(start.body, "{}");
  EXPECT_EQ(start.header("Content-Type"), "application/json");
}

// Slashes at either end of the base path collapse into single separators, while those inside it
// are kept: "//a//b//" gives "/a//b/v1/tasks/VT-1". A query on the base URL is dropped and does
// not end up in the target.
TEST(VorantideAPIClient, JoinsTheBasePathOnce) {
  StubHttpServer stub(answerByPath);
  for (auto [base, target] : std::vector<std::pair<std::string, std::string>>{
           {stub.baseURL(), "/v1/tasks/VT-1"},
           {stub.baseURL() + "/", "/v1/tasks/VT-1"},
           {stub.baseURL() + "//a//b//", "/a//b/v1/tasks/VT-1"},
           {stub.baseURL() + "/api?stale=1", "/api/v1/tasks/VT-1"},
       }) {
    VorantideAPIClient api(RemoteConfig{base, "t"}, session());
    runAwaitable(api.showTask("VT-1"));
    EXPECT_EQ(stub.requests().back().target, target) << base;
  }
}

// A 2xx status returns the body, and other statuses throw RemoteClientError. The error keeps the
// whole body text, but its message shows at most 500 characters of it.
TEST(VorantideAPIClient, ClassifiesStatusesAndCutsLongBodies) {
  // The handler reads this through a reference, so it is declared before the stub in order to
  // outlive it. It is changed between calls, never while one is running.
  StubResponse next;
  StubHttpServer stub([&](const RecordedRequest&) { return next; });
  VorantideAPIClient api(RemoteConfig{stub.baseURL(), "t"}, session());

  for (int status : {200, 201, 204}) {
    // HTTP allows no body on a 204, so the caller must get an empty string and no error.
    next = StubResponse{status, {}, status == 204 ? "" : "ok", {}};
    EXPECT_EQ(runAwaitable(api.showTask("VT-1")), status == 204 ? "" : "ok") << status;
  }

  // These 18 bytes count as one character. They tell a limit measured in characters from one
  // measured in bytes or code points, and they show whether a cut could fall inside a character.
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"; // one character
  const std::string prefix = "Remote API request failed with status ";
  struct Case {
    int status;
    std::string body;
    std::string expectedBodyText; // RemoteClientError::body()
    std::string expectedMessage;
  };
  // With the limit at 500, 499 letters plus the family make exactly 500 characters, though 517
  // bytes, and stay whole. One more "b" makes 501, so the "b" is dropped and the marker added,
  // with the family kept intact. A body of exactly 500 gets no marker. Bytes that are not valid
  // text give an empty body, but the status is still reported.
  const Case cases[] = {
      {300, "moved", "moved", prefix + "300: moved"},
      {404, std::string(500, 'x'), std::string(500, 'x'), prefix + "404: " + std::string(500, 'x')},
      {404, std::string(600, 'x'), std::string(600, 'x'), prefix + "404: " + std::string(500, 'x') + "... (truncated)"},
      {409, std::string(499, 'a') + family, std::string(499, 'a') + family,
       prefix + "409: " + std::string(499, 'a') + family},
      {409, std::string(499, 'a') + family + "b", std::string(499, 'a') + family + "b",
       prefix + "409: " + std::string(499, 'a') + family + "... (truncated)"},
      {500, "\xFF\xFE not text", "", prefix + "500: "},
  };
  for (const auto& c : cases) {
    next = StubResponse{c.status, {}, c.body, {}};
    try {
      runAwaitable(api.showTask("VT-1"));
      ADD_FAILURE() << "status " << c.status << " succeeded";
    } catch (const RemoteClientError& e) {
      // Compares status and full body text, while the next check looks at the shortened message. A
      // cut applied to the stored body as well would pass the second check and fail this one.
      EXPECT_EQ(e, RemoteClientError(c.status, c.expectedBodyText));
      EXPECT_EQ(std::string(e.what()), c.expectedMessage);
    }
  }

  // A successful status with a body that lacks required members is a decoding failure, so callers
  // can tell it from a refusal by the server.
  next = StubResponse{200, {}, R"({"schemaVersion":1})", {}};
  EXPECT_THROW(runAwaitable(api.bootstrapSync()), DecodingError);
  next = StubResponse{200, {}, R"({"token":"x"})", {}};
  EXPECT_THROW(runAwaitable(api.registerDevice("i", "n")), DecodingError);
}

// Covers the ways a call ends without a usable answer: time running out, nobody listening, and a
// URL or header refused before sending. The HttpClientError must reach the caller with its kind
// intact.
TEST(VorantideAPIClient, FailsWithTheHttpClientsErrorWhenNoAnswerComes) {
  StubHttpServer stub([](const RecordedRequest&) { return StubResponse{200, {}, "late", 10s}; });
  auto kindOf = [](const VorantideAPIClient& api) {
    try {
      runAwaitable(api.listTasks({}, {}, {}));
    } catch (const HttpClientError& e) {
      return e.kind();
    }
    ADD_FAILURE() << "no HTTP client error for " << api.config().apiURL;
    // Needed so that the lambda returns on this path. The kind differs from those expected below,
    // so the comparison at the call site fails as well.
    return HttpClientError::Kind::transferFailed;
  };

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(kindOf(VorantideAPIClient(RemoteConfig{stub.baseURL(), "t"}, session(), 200ms)),
            HttpClientError::Kind::timedOut);
  // The bound lies between the 200ms limit and the 10s the stub waits before answering. Staying
  // below it shows that the call gave up by itself and did not sit out the late answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(kindOf(VorantideAPIClient(
                RemoteConfig{"http://127.0.0.1:" + std::to_string(StubHttpServer::closedPort()), "t"}, session())),
            HttpClientError::Kind::connectionFailed);

  // Taken after the timed-out call, whose request did reach the stub, so the comparison at the end
  // counts what is sent from here on.
  std::size_t sent = stub.requests().size();
  std::string port = std::to_string(stub.port());
  // Several of these name the stub's own live port, so a client that tried the connection anyway
  // could show up in the request count. The rest have no scheme, or a space in the host.
  for (const std::string& base :
       {std::string("file:///etc/passwd"), "dict://127.0.0.1:" + port, "smtp://127.0.0.1:" + port, "127.0.0.1:" + port,
        std::string("tracker.example"), std::string("http://a b"), std::string("")}) {
    EXPECT_EQ(kindOf(VorantideAPIClient(RemoteConfig{base, "t"}, session())), HttpClientError::Kind::unsupportedURL)
        << base;
  }
  // A stored token is taken as it is; one holding a line break must not add headers of its own.
  EXPECT_EQ(kindOf(VorantideAPIClient(RemoteConfig{stub.baseURL(), "t\r\nX-Injected: 1"}, session())),
            HttpClientError::Kind::invalidHeader);
  EXPECT_EQ(stub.requests().size(), sent) << "a refused request must not reach any server";
}

// Eight calls share one client on one thread. The stub holds each answer back for 50ms, which
// gives the calls time to overlap, and each answer repeats the path asked for, so an answer handed
// to the wrong call is noticed.
TEST(VorantideAPIClient, CallsOnOneClientMayRunAtTheSameTime) {
  StubHttpServer stub([](const RecordedRequest& r) { return StubResponse{200, {}, r.path(), 50ms}; });
  VorantideAPIClient api(RemoteConfig{stub.baseURL(), "t"}, session());
  boost::asio::io_context io;
  // Sized before any call starts, because the coroutines write to their elements by index and
  // nothing may reallocate the vector meanwhile.
  std::vector<std::string> answers(8);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // The coroutines start running in io.run(), when the loop is over. The index is therefore
    // captured by value, and the client and the answers, taken by reference, must outlive the run.
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          auto call = api.showTask("VT-" + std::to_string(i));
          answers[i] = co_await std::move(call);
        },
        [](std::exception_ptr e) {
          // An exception thrown from the completion handler leaves io.run() and fails the test.
          // Without this a failed call would show up merely as an empty answer.
          if (e) std::rethrow_exception(e);
        });
  }
  io.run();
  for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], "/v1/tasks/VT-" + std::to_string(i));
  EXPECT_EQ(stub.requests().size(), answers.size());
}

TEST(VorantideAPIClient, ACancelledCallFailsWithTheSessionsCancellationError) {
  // The context and the signal are declared before the stub because its handler uses both, so they
  // must be destroyed after it.
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  // The peer's thread asks the call's own thread to cancel once the request is there.
  StubHttpServer stub([&](const RecordedRequest&) {
    // A cancellation signal is not thread-safe, so it is emitted on the thread running the
    // context. The call still has its work pending there, which keeps io.run() from returning
    // before the posted function runs.
    boost::asio::post(io, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
    return StubResponse{200, {}, "late", 30s};
  });
  VorantideAPIClient api(RemoteConfig{stub.baseURL(), "t"}, session());
  // Two levels are needed: an empty optional means the call never completed, while a null
  // exception_ptr inside means it completed with an answer.
  std::optional<std::exception_ptr> outcome;
  boost::asio::co_spawn(io, api.showTask("VT-0001"),
                        boost::asio::bind_cancellation_slot(cancel.slot(),
                                                            [&](std::exception_ptr e, std::string) { outcome = e; }));
  io.run();
  ASSERT_TRUE(outcome.has_value());
  try {
    // Goes on to the failure below when the pointer is null, which means the call succeeded
    // despite the cancellation.
    if (*outcome) std::rethrow_exception(*outcome);
    ADD_FAILURE() << "the call answered";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted) << "passed on unchanged";
  }
  // Cancelling must also give up the connection, not just the wait. The 20s allowed are shorter
  // than the 30s the answer is held back, so the close cannot be a reaction to that answer.
  EXPECT_TRUE(stub.waitForClosedByClient(1, 20s));
}

// The URL is checked before the token, so an empty environment reports the missing URL. An
// unusable URL, such as one without a scheme, counts as missing.
TEST(RemoteConfig, FromEnvironment) {
  // A case sets either expected or error. The loop relies on this: a returned value must match the
  // first, and a thrown kind the second.
  struct Case {
    Environment environment;
    std::optional<RemoteConfig> expected;
    std::optional<RemoteConfigError::Kind> error;
  };
  // An empty token counts as missing, but one of two blanks is accepted and kept as it is, so the
  // token is not trimmed.
  const Case cases[] = {
      {{}, std::nullopt, RemoteConfigError::Kind::missingAPIURL},
      {{{"VORANTIDE_API_URL", "tracker.example"}, {"VORANTIDE_DEVICE_TOKEN", "t"}},
       std::nullopt,
       RemoteConfigError::Kind::missingAPIURL},
      {{{"VORANTIDE_API_URL", ""}, {"VORANTIDE_DEVICE_TOKEN", "t"}},
       std::nullopt,
       RemoteConfigError::Kind::missingAPIURL},
      {{{"VORANTIDE_API_URL", "http://a b"}, {"VORANTIDE_DEVICE_TOKEN", "t"}},
       std::nullopt,
       RemoteConfigError::Kind::missingAPIURL},
      {{{"VORANTIDE_API_URL", "https://t.example/api"}}, std::nullopt, RemoteConfigError::Kind::missingDeviceToken},
      {{{"VORANTIDE_API_URL", "https://t.example/api"}, {"VORANTIDE_DEVICE_TOKEN", ""}},
       std::nullopt,
       RemoteConfigError::Kind::missingDeviceToken},
      {{{"VORANTIDE_API_URL", "https://t.example/api"}, {"VORANTIDE_DEVICE_TOKEN", "  "}},
       RemoteConfig{"https://t.example/api", "  "},
       std::nullopt},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(RemoteConfig::fromEnvironment(c.environment), c.expected);
      EXPECT_FALSE(c.error);
    } catch (const RemoteConfigError& e) {
      // Also fails when a configuration was expected, since error is then empty and equals no
      // kind.
      EXPECT_EQ(e.kind(), c.error);
    }
  }
}
