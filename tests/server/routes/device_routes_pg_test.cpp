// Registration and silent login over HTTP, against PostgreSQL and a WeChat stub on loopback.

#include "server/routes/device_routes.h"

#include "server/auth/device_authenticator.h"
#include "server/database/postgres_device_store.h"
#include "server/routes/device_access_fixture.h"
#include "support/held_lock.h"
#include "support/kernel_view.h"
#include "support/stub_http_server.h"

#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <atomic>
#include <future>
#include <thread>

namespace vorantide::server {
namespace {

using namespace std::chrono_literals;
using testing::RawResponse;
using testing::RecordedRequest;
using testing::StubHttpServer;
using testing::StubResponse;

constexpr const char* kAPIURL = "https://tracker.example.test:8081";
constexpr const char* kSecret = "wechat-secret-XYZ";

// WeChat's stand-in: the login code decides the answer; any other code is the user "oid-<code>".
StubResponse wechatAnswer(const RecordedRequest& request) {
  std::string query = request.query().value_or("");
  auto start = query.find("js_code=") + 8;
  std::string code = query.substr(start, query.find('&', start) - start);
  if (code == "rejected") return {200, {}, R"({"errcode":40029,"errmsg":"invalid code"})"};
  if (code == "down") return {500, {}, "busy"};
  // Held back until the server gives up on it: the stub's thread notices the close.
  if (code == "slow") return {200, {}, R"({"openid":"late"})", 10min};
  return {200, {}, R"({"openid":"oid-)" + code + R"(","session_key":"sk"})"};
}

std::string registration(const std::string& invitationCode, const std::string& wechatCode,
                         const std::string& deviceName = "phone") {
  return R"({"invitationCode":")" + invitationCode + R"(","deviceName":")" + deviceName + R"(","wechatCode":")" +
         wechatCode + R"("})";
}

std::string silentLogin(const std::string& wechatCode) { return R"({"wechatCode":")" + wechatCode + R"("})"; }

class DeviceRoutesPgTest : public testing::DeviceAccessServerFixture {
protected:
  void SetUp() override {
    DeviceAccessServerFixture::SetUp();
    if (IsSkipped()) return;
    wechat_ = std::make_unique<StubHttpServer>(wechatAnswer);
    auth_ = std::make_shared<const DeviceAuthenticator>(client());
    serve([this](platform::http::Router& router) {
      addDeviceRoutes(router, std::make_shared<const PostgresDeviceStore>(client()), kAPIURL,
                      WechatService("wx-app", kSecret, wechat_->baseURL(), wechatLimits()), 30s);
    });
  }

  // A short whole-call time-out, so that the "slow" answer fails the call without the test
  // waiting long for it.
  virtual WechatServiceLimits wechatLimits() const { return {.timeout = 1s}; }

  void TearDown() override {
    DeviceAccessServerFixture::TearDown();
    wechat_.reset();
  }

  std::size_t wechatCalls() const { return wechat_->requests().size(); }

  // A device bound to "oid-<wechatCode>", as an earlier registration would leave it.
  std::string bindExistingDevice(const std::string& wechatCode, bool enabled = true) {
    NewDevice device = run(auth_->createDevice("existing"));
    db().exec("INSERT INTO device_authorizations (openid, device_id, invitation_code) VALUES ('oid-" + wechatCode +
              "', '" + device.id + "', 'INV-OLD000')");
    if (!enabled) db().exec("UPDATE devices SET enabled = FALSE WHERE id = '" + device.id + "'");
    return device.id;
  }

  void clearTables() { db().exec("TRUNCATE device_authorizations, invitation_codes, devices CASCADE"); }

  std::unique_ptr<StubHttpServer> wechat_;
  std::shared_ptr<const DeviceAuthenticator> auth_;
};

TEST_F(DeviceRoutesPgTest, RegistrationScenarios) {
  enum class Code { missing, revoked, used, usedAndRevoked, unspent };
  struct Case {
    const char* what;
    Code code;
    std::string invitation; // as sent
    std::string wechatCode;
    bool alreadyBound;
    const char* errorCode; // null for success
    const char* message;
    std::size_t wechatCalls;
  };
  const std::vector<Case> cases{
      {"unknown code", Code::missing, "INV-NOPE00", "u1", false, "INVALID_INVITATION_CODE", "邀请码无效或已使用", 0},
      {"empty code", Code::missing, "", "u1", false, "INVALID_INVITATION_CODE", "邀请码无效或已使用", 0},
      {"code differing in case", Code::unspent, "inv-abcdef", "u1", false, "INVALID_INVITATION_CODE",
       "邀请码无效或已使用", 0},
      {"revoked code", Code::revoked, "INV-ABCDEF", "u1", false, "INVITATION_CODE_REVOKED", "邀请码已被撤销", 0},
      {"spent code with uses left", Code::used, "INV-ABCDEF", "u1", false, "INVITATION_CODE_USED", "邀请码已被使用", 0},
      {"spent and revoked code", Code::usedAndRevoked, "INV-ABCDEF", "u1", false, "INVITATION_CODE_REVOKED",
       "邀请码已被撤销", 0},
      {"WeChat rejects the login code", Code::unspent, "INV-ABCDEF", "rejected", false, "WECHAT_LOGIN_FAILED",
       "微信登录失败，请重试", 1},
      {"WeChat answers 500", Code::unspent, "INV-ABCDEF", "down", false, "WECHAT_LOGIN_FAILED", "微信登录失败，请重试",
       1},
      {"WeChat too slow", Code::unspent, "INV-ABCDEF", "slow", false, "WECHAT_LOGIN_FAILED", "微信登录失败，请重试", 1},
      {"WeChat user already bound", Code::unspent, "INV-ABCDEF", "u1", true, "ALREADY_REGISTERED",
       "该微信号已注册，请直接登录", 1},
      {"new user with an unspent code", Code::unspent, "INV-ABCDEF", "u1", false, nullptr, nullptr, 1},
      // WeChat's own login codes and openids are longer than a string keeps inline.
      {"login code of WeChat's length", Code::unspent, "INV-ABCDEF", "0a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P", false, nullptr,
       nullptr, 1},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clearTables();
    if (c.code != Code::missing) {
      addInvitationCode("INV-ABCDEF", c.code == Code::used || c.code == Code::usedAndRevoked,
                        c.code == Code::revoked || c.code == Code::usedAndRevoked);
    }
    std::optional<std::string> boundDevice;
    if (c.alreadyBound) boundDevice = bindExistingDevice(c.wechatCode);
    int devicesBefore = count("SELECT count(*) FROM devices");
    std::string spentBefore = scalar("SELECT used_at IS NOT NULL FROM invitation_codes");
    std::size_t callsBefore = wechatCalls();

    RawResponse response = post("v1/devices/register", registration(c.invitation, c.wechatCode));
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(wechatCalls() - callsBefore, c.wechatCalls);
    boost::json::value body = json(response);

    if (c.errorCode) {
      EXPECT_EQ(body, boost::json::parse(R"({"status":"error","error":{"code":")" + std::string(c.errorCode) +
                                         R"(","message":")" + c.message + R"("}})"));
      // A refusal writes nothing: no device, the code as it was, no new binding.
      EXPECT_EQ(count("SELECT count(*) FROM devices"), devicesBefore);
      EXPECT_EQ(scalar("SELECT used_at IS NOT NULL FROM invitation_codes"), spentBefore);
      EXPECT_EQ(count("SELECT count(*) FROM device_authorizations"), c.alreadyBound ? 1 : 0);
      continue;
    }

    ASSERT_EQ(body.at("status"), "success") << response.body;
    const auto& data = body.at("data").as_object();
    EXPECT_EQ(data.size(), 3u);
    std::string token(data.at("deviceToken").as_string());
    std::string id(data.at("deviceId").as_string());
    EXPECT_EQ(data.at("apiURL"), kAPIURL);
    EXPECT_EQ(count("SELECT count(*) FROM devices"), 1);
    EXPECT_EQ(scalar("SELECT upper(id::text) || '|' || name FROM devices"), id + "|phone");
    EXPECT_EQ(scalar("SELECT upper(used_by_device_id::text) FROM invitation_codes WHERE used_at IS NOT NULL"), id);
    EXPECT_EQ(scalar("SELECT openid || '|' || upper(device_id::text) || '|' || invitation_code FROM "
                     "device_authorizations"),
              "oid-" + c.wechatCode + "|" + id + "|INV-ABCDEF");
    EXPECT_EQ(run(auth_->authenticate(token)).id, id);
  }
}

TEST_F(DeviceRoutesPgTest, SilentLoginScenarios) {
  // A login code of WeChat's own length, beyond what a string keeps inline.
  const std::string boundCode = "9Z8y7X6w5V4u3T2s1R0q9P8o7N6m5L4k";
  std::string enabledId = bindExistingDevice(boundCode);
  std::string disabledId = bindExistingDevice("off", false);
  db().exec("UPDATE devices SET last_seen_at = '2020-01-01T00:00:00Z'");

  struct Case {
    const char* what;
    std::string wechatCode;
    std::string expected; // the whole answer
  };
  for (
      const Case& c : std::vector<Case>{
          {"bound device", boundCode,
           R"({"status":"success","data":{"deviceId":")" + enabledId + R"(","apiURL":")" + kAPIURL + R"("}})"},
          {"bound disabled device", "off",
           R"({"status":"success","data":{"deviceId":")" + disabledId + R"(","apiURL":")" + kAPIURL + R"("}})"},
          {"unbound user", "stranger", R"({"status":"not_authorized"})"},
          {"WeChat rejects the code", "rejected",
           R"({"status":"error","error":{"code":"WECHAT_LOGIN_FAILED","message":"微信登录失败: The operation couldn't be completed."}})"},
      }) {
    SCOPED_TRACE(c.what);
    RawResponse response = post("v1/auth/silent-login", silentLogin(c.wechatCode));
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(json(response), boost::json::parse(c.expected)) << response.body;
  }
  // Both bound devices were seen just now, and nothing else was written.
  EXPECT_EQ(count("SELECT count(*) FROM devices WHERE last_seen_at > NOW() - interval '1 minute'"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM devices"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM device_authorizations"), 2);

  // A failed connection carries the HTTP client's own text after the prefix.
  RawResponse slow = post("v1/auth/silent-login", silentLogin("slow"));
  boost::json::value body = json(slow);
  EXPECT_EQ(body.at("status"), "error");
  std::string message(body.at("error").at("message").as_string());
  EXPECT_EQ(message.rfind("微信登录失败: HTTP request timed out", 0), 0u) << message;
}

TEST_F(DeviceRoutesPgTest, UnreadableBodiesAre400BeforeAnyDatabaseOrWechatWork) {
  addInvitationCode("INV-ABCDEF");
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"v1/devices/register", R"({"invitationCode":"INV-ABCDEF","deviceName":"p"})"},
           {"v1/devices/register", R"({"invitationCode":"INV-ABCDEF","deviceName":"p","wechatCode":7})"},
           {"v1/devices/register", "not json"},
           {"v1/auth/silent-login", "{}"},
           {"v1/auth/silent-login", ""},
       }) {
    RawResponse response = post(path, body);
    EXPECT_EQ(response.status, 400) << path << " " << body;
    EXPECT_TRUE(json(response).at("error").as_object().contains("message")) << response.body;
  }
  EXPECT_EQ(wechatCalls(), 0u);
  EXPECT_EQ(count("SELECT count(*) FROM devices"), 0);
}

// PostgreSQL cannot store U+0000. Of the texts these routes take only the device name is stored,
// and only it is refused for holding one, after the registration's own checks and before anything
// is written; the code is looked up, and the login code only goes on to WeChat.
TEST_F(DeviceRoutesPgTest, OnlyTheDeviceNameIsRefusedForHoldingUPlus0000) {
  addInvitationCode("INV-ABCDEF");
  RawResponse named = post("v1/devices/register", registration("INV-ABCDEF", "u1", "ph\\u0000one"));
  EXPECT_EQ(named.status, 400);
  EXPECT_EQ(json(named),
            boost::json::parse(
                R"({"error":{"message":"Text for `deviceName` key holds U+0000, which cannot be stored."}})"));
  // Refused after the registration's own checks (WeChat was asked), before anything was written.
  EXPECT_EQ(wechatCalls(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM devices"), 0);
  EXPECT_EQ(scalar("SELECT used_at IS NULL FROM invitation_codes WHERE code = 'INV-ABCDEF'"), "t");

  // The code's own check comes first, whatever the name holds.
  for (const char* name : {"phone\\u0000", "phone"}) {
    RawResponse coded = post("v1/devices/register", registration("INV-ABCDEF\\u0000", "u1", name));
    EXPECT_EQ(json(coded),
              boost::json::parse(
                  R"({"status":"error","error":{"code":"INVALID_INVITATION_CODE","message":"邀请码无效或已使用"}})"));
  }
  EXPECT_EQ(wechatCalls(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM devices"), 0);

  RawResponse login = post("v1/auth/silent-login", silentLogin("\\u0000"));
  EXPECT_EQ(json(login), boost::json::parse(R"({"status":"not_authorized"})"));
  EXPECT_EQ(wechatCalls(), 2u);

  RawResponse registered = post("v1/devices/register", registration("INV-ABCDEF", "u\\u0000"));
  EXPECT_EQ(json(registered).at("status"), "success") << registered.body;
  EXPECT_EQ(wechatCalls(), 3u);
  EXPECT_EQ(scalar("SELECT name FROM devices"), "phone");
}

// Runs `n` requests at once, each on its own connection, and returns the answers.
std::vector<boost::json::value> concurrently(int n, const std::function<RawResponse(int)>& request) {
  std::vector<boost::json::value> answers(n);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready < n) std::this_thread::yield();
      RawResponse response = request(i);
      answers[i] =
          response.status == 200 ? platform::json::parseJSON(response.body) : boost::json::value(response.status);
    });
  }
  for (auto& t : threads) t.join();
  return answers;
}

std::map<std::string, int> outcomes(const std::vector<boost::json::value>& answers) {
  std::map<std::string, int> counted;
  for (const auto& a : answers) {
    if (!a.is_object()) {
      ++counted["HTTP " + std::to_string(a.to_number<int>())];
    } else if (a.at("status") == "success") {
      ++counted["success"];
    } else {
      ++counted[std::string(a.at("error").at("code").as_string())];
    }
  }
  return counted;
}

// Twenty registrations at once queue for WeChat's stand-in and for the database, and an instrumented
// build may take seconds over them all. Nothing here asks for the "slow" answer, so the WeChat
// time-out is the service's own: a registration fails only for what the race decides.
class DeviceRoutesRacePgTest : public DeviceRoutesPgTest {
protected:
  WechatServiceLimits wechatLimits() const override { return {}; }
};

TEST_F(DeviceRoutesRacePgTest, TwentyRegistrationsRacingForOneCodeSpendItOnce) {
  addInvitationCode("INV-RACE00");
  auto answers = concurrently(20, [this](int i) {
    return post("v1/devices/register", registration("INV-RACE00", "racer" + std::to_string(i)));
  });
  EXPECT_EQ(outcomes(answers), (std::map<std::string, int>{{"success", 1}, {"INVITATION_CODE_USED", 19}}));
  EXPECT_EQ(count("SELECT count(*) FROM devices"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM device_authorizations"), 1);
  EXPECT_EQ(scalar("SELECT used_by_device_id = (SELECT id FROM devices) FROM invitation_codes"), "t");
  EXPECT_EQ(scalar("SELECT device_id = (SELECT id FROM devices) FROM device_authorizations"), "t");
}

TEST_F(DeviceRoutesRacePgTest, TwentyRegistrationsOfOneUserMakeOneDevice) {
  for (int i = 0; i < 20; ++i) addInvitationCode("INV-SAME" + std::to_string(10 + i));
  auto answers = concurrently(20, [this](int i) {
    return post("v1/devices/register", registration("INV-SAME" + std::to_string(10 + i), "twin"));
  });
  EXPECT_EQ(outcomes(answers), (std::map<std::string, int>{{"success", 1}, {"ALREADY_REGISTERED", 19}}));
  EXPECT_EQ(count("SELECT count(*) FROM devices"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM device_authorizations"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM invitation_codes WHERE used_at IS NULL AND used_by_device_id IS NULL"), 19);
}

// A transaction held open on a connection of its own, to stand in for a concurrent registration.
class HeldTransaction {
public:
  explicit HeldTransaction(const std::string& url) : connection_(PQconnectdb(url.c_str())) {
    if (PQstatus(connection_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(connection_));
    exec("BEGIN");
  }
  ~HeldTransaction() { PQfinish(connection_); }
  void exec(const std::string& sql) {
    PGresult* result = PQexec(connection_, sql.c_str());
    bool ok = PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
    std::string error = PQresultErrorMessage(result);
    PQclear(result);
    if (!ok) throw std::runtime_error(error);
  }

private:
  PGconn* connection_;
};

TEST_F(DeviceRoutesPgTest, RegistrationThatLosesItsCodeOrItsUserMidwayLeavesNothingBehind) {
  struct Case {
    const char* what;
    std::vector<std::string> concurrentWrites; // committed once the registration waits on them
    std::string wechatCode;
    const char* errorCode;
    int devicesAfter;
  };
  const std::string otherDevice = "0C6F4C1A-2B3D-4E5F-8A9B-0C1D2E3F4A5B";
  for (const Case& c : std::vector<Case>{
           {"the code is spent meanwhile",
            {"UPDATE invitation_codes SET used_at = NOW() WHERE code = 'INV-HELD01'"},
            "held",
            "INVITATION_CODE_USED",
            0},
           {"the user is bound meanwhile",
            {"INSERT INTO devices (id, name, token_hash) VALUES ('" + otherDevice + "', 'other', 'h')",
             "INSERT INTO device_authorizations (openid, device_id, invitation_code) VALUES ('oid-held', '" +
                 otherDevice + "', 'INV-OTHER0')"},
            "held",
            "ALREADY_REGISTERED",
            1},
       }) {
    SCOPED_TRACE(c.what);
    clearTables();
    addInvitationCode("INV-HELD01");
    HeldTransaction other(db().url());
    for (const auto& sql : c.concurrentWrites) other.exec(sql);

    auto answer = std::async(std::launch::async,
                             [&] { return post("v1/devices/register", registration("INV-HELD01", c.wechatCode)); });
    // Let the registration reach the row that the other transaction holds.
    bool waiting = false;
    for (int i = 0; i < 3000 && !waiting; ++i) {
      waiting = count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                      "wait_event_type = 'Lock'") == 1;
      if (!waiting) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(waiting);
    other.exec("COMMIT");

    RawResponse response = answer.get();
    EXPECT_EQ(json(response).at("error").at("code"), c.errorCode) << response.body;
    // Rolled back whole: no orphan device, the code spent only by the other writer, no new binding.
    EXPECT_EQ(count("SELECT count(*) FROM devices"), c.devicesAfter);
    EXPECT_EQ(count("SELECT count(*) FROM invitation_codes WHERE used_by_device_id IS NOT NULL"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM device_authorizations"), c.devicesAfter);
  }
}

TEST_F(DeviceRoutesPgTest, NoSecretReachesTheLog) {
  addInvitationCode("INV-LOGGED");
  addInvitationCode("INV-SECOND");
  testing::LogLines log;
  RawResponse ok = post("v1/devices/register", registration("INV-LOGGED", "u9"));
  RawResponse rejected = post("v1/devices/register", registration("INV-SECOND", "rejected"));
  RawResponse slow = post("v1/auth/silent-login", silentLogin("slow"));
  ASSERT_EQ(json(ok).at("status"), "success");
  std::string token(json(ok).at("data").at("deviceToken").as_string());
  EXPECT_EQ(json(rejected).at("error").at("code"), "WECHAT_LOGIN_FAILED");
  EXPECT_EQ(json(slow).at("error").at("code"), "WECHAT_LOGIN_FAILED");

  EXPECT_GT(log.size(), 0u);
  // The WeChat failures are logged, without the URL that carries the secret.
  EXPECT_EQ(log.containing("WeChat login failed").size(), 2u);
  for (const std::string& secret : {std::string(kSecret), std::string("INV-LOGGED"), std::string("INV-SECOND"), token,
                                    std::string("jscode2session")}) {
    EXPECT_TRUE(log.containing(secret).empty()) << secret << ": " << log.containing(secret).front();
  }
}

// The application as the server assembles it, request deadline included, with a WeChat whose
// answer the test holds back until it lets it go.
class DeviceRoutesUnderTheDeadlinePgTest : public testing::DeviceAccessPgFixture {
protected:
  static constexpr auto kDeadline = 2s;

  void SetUp() override {
    DeviceAccessPgFixture::SetUp();
    if (IsSkipped()) return;
    std::shared_future<void> released = release_.get_future().share();
    wechat_ = std::make_unique<StubHttpServer>([released](const RecordedRequest& request) {
      released.wait();
      return wechatAnswer(request);
    });
    server::ServerConfig config{.databaseURL = "postgres://unused",
                                .adminToken = "unused",
                                .host = "127.0.0.1",
                                .port = 0,
                                .publicURL = kAPIURL,
                                .serverID = "vorantide",
                                .wechatAppID = "wx-app",
                                .wechatSecret = kSecret,
                                .wechatAPIBase = wechat_->baseURL(),
                                .databaseRequestDeadline = kDeadline};
    platform::http::Application app = buildApplication(config, sharedClient());
    app.options().logLevel = platform::log::Level::critical;
    serve(std::move(app));
  }

  void TearDown() override {
    releaseWechat();
    DeviceAccessPgFixture::TearDown();
    wechat_.reset();
  }

  void releaseWechat() {
    if (!released_) release_.set_value();
    released_ = true;
  }

  RawResponse post(const std::string& path, const std::string& body) {
    return request("POST", path, body, std::nullopt);
  }

  std::unique_ptr<StubHttpServer> wechat_;

private:
  std::promise<void> release_;
  bool released_ = false;
};

// The deadline bounds the routes' database work only: WeChat answering after it has passed is
// still an answer, and the database work before and after the exchange is still cut at it.
TEST_F(DeviceRoutesUnderTheDeadlinePgTest, TheWechatExchangeRunsPastTheDeadlineWhileTheDatabaseWorkStaysBounded) {
  addInvitationCode("INV-LATE00");
  db().exec("INSERT INTO devices (id, name, token_hash) VALUES ('0C6F4C1A-2B3D-4E5F-8A9B-0C1D2E3F4A5B', 'bound', 'h')");
  db().exec("INSERT INTO device_authorizations (openid, device_id, invitation_code) VALUES ('oid-known', "
            "'0C6F4C1A-2B3D-4E5F-8A9B-0C1D2E3F4A5B', 'INV-OLD000')");

  auto registering = std::async(std::launch::async,
                                [this] { return post("v1/devices/register", registration("INV-LATE00", "late")); });
  auto loggingIn =
      std::async(std::launch::async, [this] { return post("v1/auth/silent-login", silentLogin("known")); });
  ASSERT_TRUE(testing::waitUntil([&] { return wechat_->requests().size() == 2; })) << "WeChat was never asked";
  // WeChat holds both answers until the deadline has passed.
  std::this_thread::sleep_for(kDeadline + 1s);
  releaseWechat();

  RawResponse registered = registering.get();
  ASSERT_EQ(registered.status, 200);
  EXPECT_EQ(json(registered).at("status"), "success") << registered.body;
  EXPECT_EQ(count("SELECT count(*) FROM device_authorizations WHERE openid = 'oid-late'"), 1);
  RawResponse loggedIn = loggingIn.get();
  ASSERT_EQ(loggedIn.status, 200);
  EXPECT_EQ(json(loggedIn),
            boost::json::parse(
                R"({"status":"success","data":{"deviceId":"0C6F4C1A-2B3D-4E5F-8A9B-0C1D2E3F4A5B","apiURL":")" +
                std::string(kAPIURL) + R"("}})"));

  // A database that does not answer still ends each route at the deadline, before WeChat is asked
  // and after it answered.
  struct Case {
    const char* lock;
    std::string path;
    std::string body;
    std::size_t wechatCalls;
  };
  for (const Case& c : {
           Case{"LOCK TABLE invitation_codes", "v1/devices/register", registration("INV-LATE00", "u2"), 0},
           Case{"LOCK TABLE device_authorizations", "v1/devices/register", registration("INV-LATE01", "u3"), 1},
           Case{"LOCK TABLE device_authorizations", "v1/auth/silent-login", silentLogin("known"), 1},
       }) {
    SCOPED_TRACE(c.lock + (" " + c.path));
    addInvitationCode("INV-LATE01");
    std::size_t callsBefore = wechat_->requests().size();
    testing::HeldLock lock(db(), c.lock);
    RawResponse cut = post(c.path, c.body);
    EXPECT_EQ(cut.status, 500) << cut.body;
    EXPECT_EQ(cut.body, "");
    EXPECT_EQ(wechat_->requests().size() - callsBefore, c.wechatCalls);
    lock.release();
    db().exec("DELETE FROM invitation_codes WHERE code = 'INV-LATE01'");
  }
}

} // namespace
} // namespace vorantide::server
