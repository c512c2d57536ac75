/*
 * Pins the text helpers at their edges: strict integers, percent-escapes, Unicode trimming and
 * case, regular expressions and UUID text. The two parsing tests walk tables in which nullopt
 * means the input is refused, so an empty result stays distinct from a failure. The tests share no
 * state and can run in any order.
 */
#include "platform/text/parsing.h"
#include "platform/text/regex.h"
#include "platform/text/unicode.h"
#include "platform/text/uuid.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

namespace vorantide::platform::text {
namespace {

TEST(StrictInt64, ReadsOnlyPlainDecimals) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;
  };
  // One step past either 64-bit limit must give no value, not wrap or clamp.
  const std::vector<Case> cases = {
      {"0", 0},
      {"+3", 3},
      {"03", 3},
      {"-0", 0},
      {"-12", -12},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"0x10", std::nullopt},
      {"١", std::nullopt}, // a non-ASCII digit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseStrictInt64(c.text), c.value) << '"' << c.text << '"';
  }
}

TEST(PercentDecoding, DecodesEscapesKeepsPlusAndRefusesBrokenInput) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;
  };
  // The explicit length 1 in the last row matters: built from the literal alone, the string would
  // stop at the zero byte and be empty.
  const std::vector<Case> cases = {
      {"VT%2D0001", "VT-0001"},      {"a+b", "a+b"},       {"a%20b%2Fc", "a b/c"}, {"%E4%BB%BB", "任"},   {"", ""},
      {"%", std::nullopt},           {"%4", std::nullopt}, {"%zz", std::nullopt},  {"%FF", std::nullopt}, // not UTF-8
      {"%00", std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percentDecode(c.text), c.decoded) << c.text;
  }
}

TEST(UnicodeText, TrimsLowerCasesAndCountsCharacters) {
  EXPECT_EQ(trimWhitespace("\u3000 \t任务\r\n\u00A0"), "任务");
  EXPECT_EQ(trimWhitespace(" \n "), "");
  EXPECT_EQ(lowercased("ÉRROR Fix"), "érror fix");
  // The closing sigma becomes ς and the first one σ, so lower-casing has to look at the place in
  // the word.
  EXPECT_EQ(lowercased("ΣΑΣ"), "σας");
  EXPECT_TRUE(isValidUTF8("任务 ok"));
  // An overlong form of the slash, then the surrogate U+D800: both have regular lead and
  // continuation bytes, yet UTF-8 forbids them.
  EXPECT_FALSE(isValidUTF8("\xC0\xAF"));
  EXPECT_FALSE(isValidUTF8("\xED\xA0\x80"));
  // A family emoji of several code points is one user-perceived character.
  std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  EXPECT_EQ(graphemeCount("a" + family + "b"), 3u);
  EXPECT_EQ(prefixGraphemes("a" + family + "b", 2), "a" + family);
}

TEST(RegexTest, MatchesCharactersNotBytes) {
  Regex spaces(R"(^\s+$)");
  EXPECT_TRUE(spaces.fullMatch("\u3000 "));
  Regex word("error", {.caseless = true});
  EXPECT_TRUE(word.search("An ERROR here").has_value());
  Regex id(R"(VT-\d{4})");
  EXPECT_TRUE(id.fullMatch("VT-0001"));
  // The trailing newline counts as part of the text, so a full match fails on it.
  EXPECT_FALSE(id.fullMatch("VT-0001\n"));
  auto m = Regex(R"(by:\s*(\S+))").search("created by: 张三");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group("created by: 张三", 1), "张三");
  EXPECT_THROW(Regex("("), RegexError);
}

TEST(UUIDText, CanonicalFormsAreUpperCase) {
  auto id = newUUIDUpper();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(canonicalUUID(newUUIDLower()).value().size(), 36u);
  EXPECT_EQ(canonicalUUID("0f8fad5b-d9cb-469f-a165-70867728950e"), "0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_FALSE(canonicalUUID("not-a-uuid").has_value());
}

// Version 4 with the RFC 4122 variant, in the letter case asked for, and never the same twice.
TEST(UUIDText, NewOnesAreRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    bool upper = i % 2 == 0;
    std::string id = upper ? newUUIDUpper() : newUUIDLower();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t at : {8u, 13u, 18u, 23u}) ASSERT_EQ(id[at], '-') << id;
    for (char c : id) {
      if (c == '-') continue;
      ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (upper ? c >= 'A' && c <= 'F' : c >= 'a' && c <= 'f'))
          << id;
    }
    // Index 14 opens the third group and holds the version; index 19 opens the fourth, where the
    // variant's leading bits 10 leave only 8, 9, A or B.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string(upper ? "89AB" : "89ab").find(id[19]), std::string::npos) << id;
    // Folded to one letter case first, so the same value drawn once in upper and once in lower
    // case would still count as a repeat.
    std::string canonical = *canonicalUUID(id);
    EXPECT_TRUE(seen.insert(canonical).second) << id;
  }
}

} // namespace
} // namespace vorantide::platform::text
