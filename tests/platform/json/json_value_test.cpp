/*
 * Decodes JSON text into JSONValue, compares the results with values built by hand and writes some
 * of them back as text. The round trip has to end where it began: the written text matches exactly
 * and decodes to an equal value. The remaining tests fix what equality means across kinds and how
 * precise a number stays.
 */
#include "platform/json/codec.h"

#include <gtest/gtest.h>

namespace vorantide::platform::json {
namespace {

TEST(JSONValueTest, DecodesEveryKindAndWritesIntegralNumbersWithoutFraction) {
  auto v = decode<JSONValue>(R"({"a":1,"b":[true,null,"x"],"c":{}})");
  JSONValue expected = JSONValue::object({
      {"a", 1},
      {"b", JSONValue::array({true, nullptr, "x"})},
      {"c", JSONValue::Object{}},
  });
  EXPECT_EQ(v, expected);
  EXPECT_EQ(writeJSON(v), R"({"a":1,"b":[true,null,"x"],"c":{}})");
  EXPECT_EQ(decode<JSONValue>(writeJSON(v)), v);
}

TEST(JSONValueTest, KeepsBoolsAndNumbersApart) {
  EXPECT_EQ(decode<JSONValue>("true").kind(), JSONValue::Kind::boolean);
  EXPECT_EQ(decode<JSONValue>("0").kind(), JSONValue::Kind::number);
  EXPECT_NE(decode<JSONValue>("0"), decode<JSONValue>("false"));
  EXPECT_EQ(decode<JSONValue>("null"), JSONValue(nullptr));
}

TEST(JSONValueTest, Equality) {
  struct Case {
    JSONValue a, b;
    bool equal;
  };
  // Each row compares two values once, left to right. Rows of different kinds must differ even
  // where a loose comparison would match them, as with 1 and "1".
  const std::vector<Case> cases = {
      {0.0, -0.0, true},
      {JSONValue::Object{}, JSONValue::Array{}, false},
      {decode<JSONValue>(R"({"x":1,"y":2})"), decode<JSONValue>(R"({"y":2,"x":1})"), true},
      {decode<JSONValue>("[1,2]"), decode<JSONValue>("[2,1]"), false},
      {"\xC3\xA9", "e\xCC\x81", true}, // precomposed and combining forms of "é"
      {"a", "A", false},
      {1, "1", false},
      {nullptr, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << writeJSON(c.a) << " vs " << writeJSON(c.b);
  }
}

// 9007199254740993 is 2^53 + 1, midway between two doubles, and the tie goes to the even one,
// 2^53. The second input, 2^64 - 1, rounds up to 2^64.
TEST(JSONValueTest, LargeIntegersBecomeTheNearestDouble) {
  auto v = decode<JSONValue>("9007199254740993");
  EXPECT_EQ(v.asNumber(), 9007199254740992.0);
  EXPECT_EQ(decode<JSONValue>("18446744073709551615").asNumber(), 18446744073709551616.0);
}

} // namespace
} // namespace vorantide::platform::json
