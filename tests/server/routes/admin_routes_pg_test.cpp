// The administration routes over HTTP against PostgreSQL: the token check, device creation, ledger
// import and invitation codes.

#include "server/routes/admin_routes.h"

#include "platform/http/http_error.h"
#include "core/temp_directory.h"
#include "server/auth/device_authenticator.h"
#include "server/database/postgres_device_store.h"
#include "server/import/jsonl_event_importer.h"
#include "server/routes/device_access_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

namespace vorantide::server {
namespace {

using testing::RawResponse;

// The refused headers are variations of this value: the capital T matters to the "other case"
// entry, and "prefix of the token" drops the final 2.
constexpr const char* kAdminToken = "admin-Token-42";
const std::string kBearer = std::string("Bearer ") + kAdminToken;

class AdminRoutesPgTest : public testing::DeviceAccessServerFixture {
protected:
  void SetUp() override {
    DeviceAccessServerFixture::SetUp();
    // A skipped test has no server to start, so the routes are not registered either.
    if (IsSkipped()) return;
    serve([this](platform::http::Router& router) { addRoutes(router, kAdminToken); });
  }

  // The family as the application registers it, over the fixture's client.
  void addRoutes(platform::http::Router& router, std::string adminToken) {
    // The token is a parameter so that a test can fill a second router with a different one, such
    // as the empty token. The two stores and the importer share the fixture's client.
    addAdminRoutes(router, std::make_shared<const PostgresDeviceStore>(client()),
                   std::make_shared<const DeviceAuthenticator>(client()),
                   std::make_shared<const JSONLEventImporter>(client()), std::move(adminToken),
                   std::chrono::seconds(30));
  }

  // Throws when the body is not JSON or has no "codes" array, so an error answer fails the test
  // here and cannot pass for an empty list. The strings are copied because the parsed body dies
  // with this function.
  std::vector<std::string> codesOf(const RawResponse& response) {
    std::vector<std::string> codes;
    boost::json::value body = json(response);
    for (const auto& c : body.at("codes").as_array()) codes.emplace_back(c.as_string());
    return codes;
  }
};

// Three paths, ten headers and two bodies make 60 requests, and all must get the same 401 with the
// same message.
TEST_F(AdminRoutesPgTest, EveryRouteRefusesAnythingButTheExactTokenBeforeReadingTheBody) {
  struct Header {
    const char* what;
    // nullopt sends no Authorization header at all, which is not the same as sending an empty one.
    std::optional<std::string> authorization;
  };
  const std::vector<Header> refused{
      {"no header", std::nullopt},
      {"small b", std::string("bearer ") + kAdminToken},
      {"other scheme", std::string("Basic ") + kAdminToken},
      {"two blanks", std::string("Bearer  ") + kAdminToken},
      {"trailing blank", kBearer + " "},
      {"other case", "Bearer ADMIN-TOKEN-42"},
      {"prefix of the token", "Bearer admin-Token-4"},
      {"token and more", kBearer + "2"},
      {"empty token", "Bearer "},
      {"wrong token", "Bearer nope"},
  };
  for (const char* path : {"v1/admin/devices", "v1/admin/import-jsonl", "v1/admin/invitation-codes"}) {
    for (const Header& h : refused) {
      // The first body carries the fields of all three routes. The second is broken JSON, which
      // would be answered with 400 if it were decoded before the token check, as the last part of
      // this test shows.
      for (const std::string& body :
           {std::string(R"({"name":"x","ledgerPath":"","count":1,"createdBy":"t"})"), std::string("{broken")}) {
        RawResponse response = post(path, body, h.authorization);
        EXPECT_EQ(response.status, 401) << path << " / " << h.what << " / " << body;
        EXPECT_EQ(response.body, R"({"error":{"message":"Invalid admin token"}})") << path << " / " << h.what;
      }
    }
  }
  EXPECT_EQ(count("SELECT count(*) FROM devices"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM invitation_codes"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM events"), 0);

  // The right token with a broken body gets to the decoding.
  EXPECT_EQ(post("v1/admin/devices", "{broken", kBearer).status, 400);
  // This body is valid JSON without createdBy, so a missing field is a 400 like a syntax error.
  EXPECT_EQ(post("v1/admin/invitation-codes", R"({"count":1})", kBearer).status, 400);
}

// "Bearer " followed by nothing equals the header that an empty configured token would produce, so
// a plain comparison would let it in. The empty configuration has to be refused as such.
TEST_F(AdminRoutesPgTest, EmptyConfiguredTokenAdmitsNobody) {
  platform::http::Router router;
  addRoutes(router, "");
  platform::http::Request request("POST", "/v1/admin/devices", {{"Authorization", "Bearer "}}, R"({"name":"x"})");
  platform::http::Context context("0", platform::log::Logger("test"));
  try {
    // The router is called directly, with no HTTP server around it, so the refusal arrives as an
    // exception and not as a response.
    run(router.handle(request, context));
    ADD_FAILURE() << "admitted";
  } catch (const platform::http::HttpError& e) {
    EXPECT_EQ(e, platform::http::HttpError(401, "Invalid admin token"));
  }
  EXPECT_EQ(count("SELECT count(*) FROM devices"), 0);
}

// Names are labels and not keys: two devices may share one, and an empty name is accepted. What
// must differ is the id and the token.
TEST_F(AdminRoutesPgTest, CreatesDevicesThatAuthenticate) {
  RawResponse first = post("v1/admin/devices", R"({"name":"build box"})", kBearer);
  RawResponse second = post("v1/admin/devices", R"({"name":"build box"})", kBearer);
  RawResponse unnamed = post("v1/admin/devices", R"({"name":""})", kBearer);
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;
  ASSERT_EQ(unnamed.status, 200) << unnamed.body;

  DeviceAuthenticator auth(client());
  std::set<std::string> ids, tokens;
  for (const RawResponse* r : {&first, &second, &unnamed}) {
    boost::json::value body = json(*r);
    // Exactly id, token and name are returned; a further field would fail here.
    ASSERT_EQ(body.as_object().size(), 3u) << r->body;
    std::string id(body.at("id").as_string()), token(body.at("token").as_string());
    // The token from the answer must lead back to the same id and name, which shows that the
    // stored device and the response agree.
    EXPECT_EQ(run(auth.authenticate(token)), (AuthenticatedDevice{id, std::string(body.at("name").as_string())}));
    ids.insert(id);
    tokens.insert(token);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(tokens.size(), 3u);
  EXPECT_EQ(json(first).at("name"), "build box");
  EXPECT_EQ(count("SELECT count(*) FROM devices WHERE name = 'build box' AND enabled"), 2);
}

// The day file 2025-01-03.jsonl is empty but still counts as a file, so the answer is two events
// from two files.
TEST_F(AdminRoutesPgTest, ImportsALedgerGivenByPathOrTheServersDirectory) {
  core::testing::TempDirectory ledger;
  std::filesystem::create_directories(ledger / "events");
  auto created = [](const std::string& id) {
    return R"({"type":"task_created","taskID":")" + id +
           R"(","title":"T","body":"B","source":"cli","timestamp":"2025-01-02T10:00:00Z"})" + "\n";
  };
  std::ofstream(ledger / "events" / "2025-01-02.jsonl") << created("VT-0001") << created("VT-0002");
  std::ofstream(ledger / "events" / "2025-01-03.jsonl") << "";

  // The path is pasted into the JSON without escaping, so it must contain no quotes or
  // backslashes.
  RawResponse byPath = post("v1/admin/import-jsonl", R"({"ledgerPath":")" + ledger.path().string() + R"("})", kBearer);
  ASSERT_EQ(byPath.status, 200) << byPath.body;
  EXPECT_EQ(json(byPath), boost::json::parse(R"({"importedEvents":2,"importedFiles":2})"));
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE import_source IS NOT NULL"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM tasks"), 2);

  // The second round imports the same ledger, and its first line would collide with the existing
  // VT-0001 if the tables were not emptied.
  db().exec("TRUNCATE events, tasks CASCADE");
  {
    // An empty ledgerPath means the server's working directory. The server runs inside the test
    // process, so changing the directory here changes it for the server too, and the block limits
    // how long that lasts.
    core::testing::WorkingDirectory inLedger(ledger.path());
    RawResponse here = post("v1/admin/import-jsonl", R"({"ledgerPath":""})", kBearer);
    ASSERT_EQ(here.status, 200) << here.body;
    EXPECT_EQ(json(here).at("importedFiles"), 2);
  }

  // A directory without an events entry is a plain 500 that tells the client nothing.
  core::testing::TempDirectory empty;
  RawResponse missing = post("v1/admin/import-jsonl", R"({"ledgerPath":")" + empty.path().string() + R"("})", kBearer);
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "");
}

// 4294967297 is 2^32 + 1 and -4294967295 is -2^32 + 1. Cut down to 32 bits, both would become 1, a
// permitted count, so the range must be checked on the full value.
TEST_F(AdminRoutesPgTest, InvitationCodeCounts) {
  // Counts beyond 32 bits are still counts: the range check answers them, not the decoder.
  for (const char* n : {"0", "-1", "101", "4294967297", "-4294967295"}) {
    RawResponse response =
        post("v1/admin/invitation-codes", std::string(R"({"count":)") + n + R"(,"createdBy":"ops"})", kBearer);
    EXPECT_EQ(response.status, 400) << n;
    EXPECT_EQ(response.body, R"({"error":{"message":"Count must be between 1 and 100"}})") << n;
  }
  EXPECT_EQ(count("SELECT count(*) FROM invitation_codes"), 0);

  RawResponse three = post("v1/admin/invitation-codes", R"({"count":3,"createdBy":"ops"})", kBearer);
  ASSERT_EQ(three.status, 200) << three.body;
  std::vector<std::string> codes = codesOf(three);
  ASSERT_EQ(codes.size(), 3u);
  EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), 3u);
  for (const auto& code : codes) {
    EXPECT_TRUE(std::regex_match(code, std::regex("INV-[A-HJ-NP-Z2-9]{6}"))) << code;
  }
  EXPECT_EQ(count("SELECT count(*) FROM invitation_codes WHERE created_by = 'ops' AND max_uses = 1 AND used_at IS NULL "
                  "AND revoked_at IS NULL AND used_by_device_id IS NULL"),
            3);

  // 100 is the largest permitted count, and with the three codes from before the table holds 103.
  RawResponse hundred = post("v1/admin/invitation-codes", R"({"count":100,"createdBy":"ops"})", kBearer);
  EXPECT_EQ(codesOf(hundred).size(), 100u);
  EXPECT_EQ(count("SELECT count(*) FROM invitation_codes"), 103);
}

// The 256 characters get past decoding and fail only at the database, hence a 500 with an empty
// body. None of the three requested codes may remain. A creator of 255 characters just fits.
TEST_F(AdminRoutesPgTest, CreatorTooLongForItsColumnStoresNothing) {
  RawResponse response =
      post("v1/admin/invitation-codes", R"({"count":3,"createdBy":")" + std::string(256, 'x') + R"("})", kBearer);
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(count("SELECT count(*) FROM invitation_codes"), 0);
  EXPECT_EQ(codesOf(post("v1/admin/invitation-codes", R"({"count":1,"createdBy":")" + std::string(255, 'x') + R"("})",
                         kBearer))
                .size(),
            1u);
}

TEST(InvitationCodeTest, GeneratedCodesUseTheWholeAlphabet) {
  // Keys appear only when a character is drawn, so the size of the map is the number of distinct
  // characters. With 12000 draws each of the 32 is expected about 375 times, so a missing one is
  // no matter of chance.
  std::map<char, int> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string code = generateInvitationCode();
    ASSERT_EQ(code.size(), 10u);
    ASSERT_EQ(code.substr(0, 4), "INV-");
    for (char c : code.substr(4)) ++seen[c];
  }
  // 12000 draws over 32 characters: each turns up, none of I, O, 0, 1 ever does.
  EXPECT_EQ(seen.size(), 32u);
  for (char banned : {'I', 'O', '0', '1'}) EXPECT_EQ(seen.count(banned), 0u) << banned;
}

TEST_F(AdminRoutesPgTest, NoSecretReachesTheLog) {
  // Set up before the first request, so that the lines of all four requests are captured.
  testing::LogLines log;
  EXPECT_EQ(post("v1/admin/devices", R"({"name":"x"})", "Bearer presented-guess-77").status, 401);
  RawResponse device = post("v1/admin/devices", R"({"name":"x"})", kBearer);
  RawResponse codes = post("v1/admin/invitation-codes", R"({"count":2,"createdBy":"ops"})", kBearer);
  // 300 characters are too long for the creator column, so this request also covers what is logged
  // when the database refuses a statement.
  RawResponse failed =
      post("v1/admin/invitation-codes", R"({"count":2,"createdBy":")" + std::string(300, 'y') + R"("})", kBearer);
  ASSERT_EQ(device.status, 200);
  ASSERT_EQ(codes.status, 200);
  ASSERT_EQ(failed.status, 500);

  // The wrong token from the refused request is searched for as well, since a rejected guess may
  // be close to a real token.
  std::vector<std::string> secrets{kAdminToken, "presented-guess-77",
                                   std::string(json(device).at("token").as_string())};
  for (const auto& code : codesOf(codes)) secrets.push_back(code);
  // With nothing captured, the searches below would succeed without proving anything.
  EXPECT_GT(log.size(), 0u);
  for (const auto& secret : secrets) {
    // The streamed text is evaluated only when the expectation fails, and then the list has at
    // least one line, so front() is valid.
    EXPECT_TRUE(log.containing(secret).empty()) << secret << ": " << log.containing(secret).front();
  }
}

} // namespace
} // namespace vorantide::server
