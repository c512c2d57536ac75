// Token form, digests and the constant-time comparison of secrets.

#include "server/auth/device_token.h"

#include <gtest/gtest.h>

#include <set>

namespace vorantide::server {
namespace {

TEST(DeviceTokenTest, TokensAreSeventyOneCharactersOfPrefixAndUpperHexAndNeverRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string token = newDeviceToken();
    // ASSERT guards the substr and index steps below. The length is 7 characters of prefix plus 64
    // hex digits.
    ASSERT_EQ(token.size(), 71u);
    ASSERT_EQ(token.substr(0, 7), "vt_dev_");
    std::string hex = token.substr(7);
    ASSERT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << token;
    // Two version-4 UUIDs: version nibble 4 and variant 8..B in each half.
    for (std::size_t half : {0u, 32u}) {
      // Without hyphens the version digit of a UUID follows 8 + 4 digits, at index 12, and the
      // variant digit comes 4 later, at 16. For the second half these are 44 and 48.
      EXPECT_EQ(hex[half + 12], '4') << token;
      EXPECT_NE(std::string("89AB").find(hex[half + 16]), std::string::npos) << token;
    }
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(DeviceTokenTest, DigestIsLowerHexSha256OfTheExactBytes) {
  EXPECT_EQ(tokenDigest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(tokenDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Case changes the digest, which is why a lower-cased token is refused as unknown.
  EXPECT_NE(tokenDigest("vt_dev_ABC"), tokenDigest("vt_dev_abc"));
}

TEST(DeviceTokenTest, SecretsCompareEqualOnlyWhenIdentical) {
  struct Case {
    std::string presented;
    bool equal;
  };
  // The last case holds these 12 characters plus a NUL, 13 bytes in all. A comparison that stopped
  // at the NUL would wrongly call it equal, so the length has to count too.
  const std::string expected = "admin-secret";
  for (const Case& c : std::vector<Case>{{"admin-secret", true},
                                         {"Admin-secret", false},
                                         {"admin-secret ", false},
                                         {" admin-secret", false},
                                         {"admin-secre", false},
                                         {"", false},
                                         {std::string("admin-secret\0", 13), false}}) {
    EXPECT_EQ(secretsEqual(c.presented, expected), c.equal) << "[" << c.presented << "]";
  }
}

} // namespace
} // namespace vorantide::server
