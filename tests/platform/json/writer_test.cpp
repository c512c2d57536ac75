/*
 * Checks the text that writeJSON and appendJSONString produce for numbers, strings and containers.
 * Input is mostly built as Boost.JSON values, which keep integers and doubles apart, so the tests
 * can show where that difference reaches the output. The options for sorted keys and pretty
 * printing are tried alone and together, and values that JSON can't express must raise an
 * EncodingError.
 */
#include "platform/json/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vorantide::platform::json {
namespace {

struct NumberCase {
  boost::json::value value;
  std::string expected;
};

TEST(JSONWriter, WritesNumbersInTheirShortestExactForm) {
  // The stored type decides the digits, not the literal alone. A whole double loses its fraction
  // and prints as 2, negative zero keeps its sign, and the largest unsigned 64-bit integer stays
  // exact although it exceeds the signed range.
  const std::vector<NumberCase> cases = {
      {2.0, "2"},
      {std::int64_t{2}, "2"},
      {0.5, "0.5"},
      {-0.0, "-0"},
      {1e20, "1e+20"},
      {9007199254740992.0, "9007199254740992"},
      {std::int64_t{9007199254740993}, "9007199254740993"}, // exact as an integer
      {9007199254740993.0, "9007199254740992"},             // already rounded as a double
      {0.1, "0.1"},
      {-1.5e-7, "-1.5e-07"},
      {std::uint64_t{18446744073709551615ULL}, "18446744073709551615"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writeJSON(c.value), c.expected) << c.expected;
  }
}

TEST(JSONWriter, RefusesNonFiniteNumbers) {
  EXPECT_THROW(writeJSON(boost::json::value(std::numeric_limits<double>::infinity())), EncodingError);
  EXPECT_THROW(writeJSON(JSONValue(std::nan(""))), EncodingError);
}

TEST(JSONWriter, SortsKeysByBytesOrKeepsInsertionOrder) {
  boost::json::object o;
  for (const char* key : {"deviceId", "deviceID", "Z", "a", "_x"}) o[key] = 1;
  // By byte value `Z` (0x5A) comes before `_` (0x5F), which comes before `a` (0x61). The two
  // device keys first differ in their last letter, where `D` (0x44) precedes `d` (0x64).
  EXPECT_EQ(writeJSON(o, {.sortedKeys = true}), R"({"Z":1,"_x":1,"a":1,"deviceID":1,"deviceId":1})");
  EXPECT_EQ(writeJSON(o), R"({"deviceId":1,"deviceID":1,"Z":1,"a":1,"_x":1})");
}

TEST(JSONWriter, PrettyPrintsNestedValues) {
  boost::json::object o;
  o["b"] = boost::json::array{1, "x"};
  o["a"] = boost::json::object{};
  o["c"] = boost::json::array{};
  // Empty containers stay on one line, while filled ones put each element on its own line, two
  // spaces deeper per level.
  EXPECT_EQ(writeJSON(o, {.pretty = true, .sortedKeys = true}),
            "{\n  \"a\" : {},\n  \"b\" : [\n    1,\n    \"x\"\n  ],\n  \"c\" : []\n}");
}

TEST(JSONWriter, EscapesOnlyWhatJSONRequires) {
  boost::json::value v = boost::json::string("é 任务 /\"\\\n\t\x01");
  EXPECT_EQ(writeJSON(v), "\"é 任务 /\\\"\\\\\\n\\t\\u0001\"");
  // A NUL byte survives as an escape instead of ending the text.
  EXPECT_EQ(writeJSON(boost::json::string(std::string("a\0b", 3))), "\"a\\u0000b\"");
  // Bytes that are not UTF-8 never reach the output.
  EXPECT_EQ(writeJSON(boost::json::string("a\xff")), "\"a\xEF\xBF\xBD\"");
}

TEST(JSONWriter, TextsMixingPlainRunsEscapesAndBadBytes) {
  const struct {
    std::string text, written;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"", R"("\"")"},
      {"ab\ncd\"ef", R"("ab\ncd\"ef")"},
      {"\x7f~ ", "\"\x7f~ \""},
      {"x\xffy\xc3\xa9z", "\"x\xEF\xBF\xBDy\xc3\xa9z\""},
      {"\xc3", "\"\xEF\xBF\xBD\""},                                         // a sequence cut short at the end
      {"\xe4\xbb\xbb\xe4\xbb", "\"\xe4\xbb\xbb\xEF\xBF\xBD\xEF\xBF\xBD\""}, // a whole one, then a cut one
      {"\xed\xa0\x80"
       "a",
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "a\""}, // an encoded surrogate
      {"\xf0\x9f\x98\x80\\\x1f", "\"\xf0\x9f\x98\x80\\\\\\u001f\""},
  };
  // The existing content of `out` must survive, since appendJSONString adds to its argument. Bad
  // bytes are replaced one by one: the cut sequence e4 bb gives two replacement characters, and
  // the three bytes of the encoded surrogate give three.
  for (const auto& c : cases) {
    std::string out = "prefix";
    appendJSONString(out, c.text);
    EXPECT_EQ(out, "prefix" + c.written) << c.text;
    EXPECT_EQ(writeJSON(boost::json::string(c.text)), c.written) << c.text;
  }
}

} // namespace
} // namespace vorantide::platform::json
