// The device store against PostgreSQL: a code drawn twice is drawn again, and running out of
// attempts keeps nothing of the batch; a token's holder is found and sighted in one statement.

#include "server/database/postgres_device_store.h"

#include "server/auth/device_token.h"
#include "server/database/device_access_error.h"
#include "server/routes/device_access_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace vorantide::server {
namespace {

class PostgresDeviceStorePgTest : public testing::DeviceAccessPgFixture {
protected:
  PostgresDeviceStore store() { return PostgresDeviceStore(client()); }
};

// A generator that hands out the given codes in turn, then repeats the last.
PostgresDeviceStore::InvitationCodeGenerator sequence(std::vector<std::string> codes) {
  auto next = std::make_shared<std::size_t>(0);
  return [codes = std::move(codes), next] { return codes[std::min((*next)++, codes.size() - 1)]; };
}

TEST_F(PostgresDeviceStorePgTest, DuplicateCodesAreDrawnAgainAndExhaustionKeepsNothing) {
  addInvitationCode("INV-TAKEN0");
  std::vector<std::string> codes =
      run(store().createInvitationCodes(2, "ops", sequence({"INV-TAKEN0", "INV-BBBBBB", "INV-BBBBBB", "INV-CCCCCC"})));
  EXPECT_EQ(codes, (std::vector<std::string>{"INV-BBBBBB", "INV-CCCCCC"}));

  // One new code, then only clashes: after 10 x count attempts nothing of the call stays.
  try {
    run(store().createInvitationCodes(2, "ops", sequence({"INV-NEW111", "INV-TAKEN0"})));
    ADD_FAILURE() << "no error";
  } catch (const DeviceAccessError& e) {
    EXPECT_EQ(e, DeviceAccessError::invitationCodesExhausted(20));
    EXPECT_STREQ(e.what(), "Failed to generate requested number of codes after 20 attempts");
  }
  EXPECT_EQ(count("SELECT count(*) FROM invitation_codes WHERE code = 'INV-NEW111'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM invitation_codes"), 3);
}

// One statement finds the holder and moves its last sighting; a disabled holder is found as it is
// and keeps its last sighting, and an unknown digest finds nothing and changes nothing.
TEST_F(PostgresDeviceStorePgTest, SightingTellsHoldersApartAndTouchesOnlyEnabledOnes) {
  const std::string kEarlier = "2020-01-02 03:04:05+00";
  std::string enabledDigest = tokenDigest(newDeviceToken());
  std::string disabledDigest = tokenDigest(newDeviceToken());
  std::string enabledID = run(store().createDevice("laptop", enabledDigest));
  std::string disabledID = run(store().createDevice("phone", disabledDigest));
  run(store().disableDevices("phone"));
  exec("UPDATE devices SET last_seen_at = '" + kEarlier + "'");
  auto lastSeenIsEarlier = [&](const std::string& id) {
    return scalar("SELECT last_seen_at = '" + kEarlier + "'::timestamptz FROM devices WHERE id = '" + id + "'");
  };

  EXPECT_EQ(run(store().sightTokenHolder(tokenDigest(newDeviceToken()))), std::nullopt);
  EXPECT_EQ(lastSeenIsEarlier(enabledID), "t");
  EXPECT_EQ(lastSeenIsEarlier(disabledID), "t");

  EXPECT_EQ(run(store().sightTokenHolder(disabledDigest)), (TokenHolder{disabledID, "phone", false}));
  EXPECT_EQ(lastSeenIsEarlier(disabledID), "t");
  EXPECT_EQ(lastSeenIsEarlier(enabledID), "t");

  EXPECT_EQ(run(store().sightTokenHolder(enabledDigest)), (TokenHolder{enabledID, "laptop", true}));
  EXPECT_EQ(lastSeenIsEarlier(enabledID), "f");
  EXPECT_EQ(lastSeenIsEarlier(disabledID), "t");
}

} // namespace
} // namespace vorantide::server
