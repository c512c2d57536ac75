// Device creation, bearer-token checks, disabling and token replacement against PostgreSQL.

#include "server/auth/device_authenticator.h"

#include "server/database/device_access_error.h"
#include "server/auth/device_token.h"
#include "server/auth/auth_error.h"
#include "server/routes/device_access_fixture.h"

#include <gtest/gtest.h>

namespace vorantide::server {
namespace {

// Works on the devices table through the fixture's client and reads rows back with plain SQL, so
// that stored state is checked apart from what the authenticator returns.
class DeviceAuthenticatorPgTest : public testing::DeviceAccessPgFixture {
protected:
  // Gives a new authenticator for each call, so what one step leaves for the next is not held in
  // the authenticator object. The temporary lives until the end of the full expression, which
  // covers the run(...) around it.
  DeviceAuthenticator auth() { return DeviceAuthenticator(client()); }

  // Returns the kind of refusal for a token. If the token is accepted, the test is marked as
  // failed first, so the missingToken returned after that only fills the return value. Exceptions
  // of other types pass through to the test.
  AuthError::Kind authFailure(std::optional<std::string> token) {
    try {
      run(auth().authenticate(std::move(token)));
    } catch (const AuthError& e) {
      return e.kind();
    }
    ADD_FAILURE() << "authenticated";
    return AuthError::Kind::missingToken;
  }

  // A device that was never seen reads as an empty string here. The id is pasted into the SQL
  // text, so pass only ids that the authenticator generated.
  std::string lastSeen(const std::string& id) const {
    return scalar("SELECT last_seen_at FROM devices WHERE id = '" + id + "'");
  }
};

TEST_F(DeviceAuthenticatorPgTest, CreatedDeviceIsStoredByDigestAndAuthenticates) {
  NewDevice device = run(auth().createDevice("laptop"));
  EXPECT_EQ(device.token.size(), 71u);
  // PostgreSQL prints a uuid in lower case while device.id is in upper case, hence the upper().
  // The queries without a WHERE rely on this device being the only row.
  EXPECT_EQ(scalar("SELECT upper(id::text) FROM devices"), device.id);
  EXPECT_EQ(scalar("SELECT token_hash FROM devices"), tokenDigest(device.token));
  EXPECT_EQ(scalar("SELECT enabled FROM devices"), "t");
  EXPECT_EQ(lastSeen(device.id), "");
  // The token itself is stored nowhere.
  EXPECT_EQ(count("SELECT count(*) FROM devices WHERE token_hash = '" + device.token + "'"), 0);

  AuthenticatedDevice seen = run(auth().authenticate(device.token));
  EXPECT_EQ(seen, (AuthenticatedDevice{device.id, "laptop"}));
  EXPECT_NE(lastSeen(device.id), "");
}

// Stamping a sighting twice is harmless, so the session lost under it (whether the statement ran
// or not) costs the request nothing: it runs again on a new session.
TEST_F(DeviceAuthenticatorPgTest, ASessionLostUnderTheSightingCostsTheRequestNothing) {
  using Fault = vorantide::testing::PgFaultProxy::Fault;
  // The device is created over the direct client, so the fault can strike only the authentication
  // that follows.
  NewDevice device = run(auth().createDevice("laptop"));
  for (Fault fault : {Fault::dropUnanswered, Fault::cutAfterForward}) {
    std::unique_ptr<vorantide::testing::PgFaultProxy> proxy = faultProxy();
    auto proxied = clientThrough(*proxy, platform::pg::PoolOptions{.maxConnections = 2});
    // The proxy picks its victim by this piece of statement text. If the sighting statement is
    // reworded, change it here too.
    proxy->arm("WITH touched AS", fault);
    DeviceAuthenticator authenticator(*proxied);
    EXPECT_EQ(run(authenticator.authenticate(device.token)), (AuthenticatedDevice{device.id, "laptop"}));
    // Without this count a fault that never struck would let the test pass for the wrong reason.
    EXPECT_EQ(proxy->struck(), 1);
    closeOnIo(proxied);
  }
}

TEST_F(DeviceAuthenticatorPgTest, SameNameMakesDistinctDevices) {
  NewDevice a = run(auth().createDevice("phone"));
  NewDevice b = run(auth().createDevice("phone"));
  EXPECT_NE(a.id, b.id);
  EXPECT_NE(a.token, b.token);
  EXPECT_EQ(run(auth().authenticate(b.token)).id, b.id);
}

TEST_F(DeviceAuthenticatorPgTest, RefusalsTable) {
  NewDevice device = run(auth().createDevice("laptop"));
  std::string lowered = device.token;
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    std::optional<std::string> token;
    AuthError::Kind kind;
  };
  // An empty token counts as missing, not as invalid. The "unknown" token has the right form but
  // was never stored.
  for (const Case& c : std::vector<Case>{
           {"absent", std::nullopt, AuthError::Kind::missingToken},
           {"empty", std::string(), AuthError::Kind::missingToken},
           {"other case", lowered, AuthError::Kind::invalidToken},
           {"trailing blank", device.token + " ", AuthError::Kind::invalidToken},
           {"unknown", newDeviceToken(), AuthError::Kind::invalidToken},
       }) {
    EXPECT_EQ(authFailure(c.token), c.kind) << c.what;
  }
  // None of the refusals stamped the device as seen.
  EXPECT_EQ(lastSeen(device.id), "");
}

TEST_F(DeviceAuthenticatorPgTest, DisablingMatchesTheExactNameAndStopsItsTokensWithoutTouchingThem) {
  NewDevice quoted1 = run(auth().createDevice("o'brien"));
  NewDevice quoted2 = run(auth().createDevice("o'brien"));
  NewDevice other = run(auth().createDevice("O'Brien"));
  // The apostrophe would end the literal if the name were pasted into the SQL. Disabling hits both
  // devices of that name, leaves the one written "O'Brien" enabled, and accepts a name that
  // matches no device without throwing.
  run(auth().disableDevice("o'brien"));
  run(auth().disableDevice("nobody"));

  EXPECT_EQ(authFailure(quoted1.token), AuthError::Kind::disabledDevice);
  EXPECT_EQ(authFailure(quoted2.token), AuthError::Kind::disabledDevice);
  EXPECT_EQ(lastSeen(quoted1.id), "");
  EXPECT_EQ(run(auth().authenticate(other.token)).id, other.id);
}

TEST_F(DeviceAuthenticatorPgTest, RefreshReplacesTheTokenOfAnEnabledDeviceOnly) {
  NewDevice device = run(auth().createDevice("laptop"));
  std::string fresh = run(auth().refreshToken(device.id));
  EXPECT_NE(fresh, device.token);
  // The old token is now simply unknown, because its digest has been replaced.
  EXPECT_EQ(authFailure(device.token), AuthError::Kind::invalidToken);
  EXPECT_EQ(run(auth().authenticate(fresh)).id, device.id);

  // Lower-case id text names the same device.
  std::string lowerId = device.id;
  for (char& c : lowerId) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string again = run(auth().refreshToken(lowerId));
  EXPECT_EQ(run(auth().authenticate(again)).id, device.id);

  // A disabled or unknown device gets no token that works nowhere, and keeps its digest.
  run(auth().disableDevice("laptop"));
  std::string digestBefore = scalar("SELECT token_hash FROM devices");
  EXPECT_THROW(run(auth().refreshToken(device.id)), DeviceAccessError);
  EXPECT_THROW(run(auth().refreshToken("6F0E4C1A-2B3D-4E5F-8A9B-0C1D2E3F4A5B")), DeviceAccessError);
  EXPECT_EQ(scalar("SELECT token_hash FROM devices"), digestBefore);
  // Any exception will do here, as the type for a malformed id is not fixed by this test.
  EXPECT_ANY_THROW(run(auth().refreshToken("not-a-uuid")));
}

} // namespace
} // namespace vorantide::server
