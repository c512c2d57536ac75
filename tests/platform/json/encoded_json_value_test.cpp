#include "platform/json/encoded_json_value.h"

#include "platform/json/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorantide::platform::json {
namespace {

// What the text became before it was read in one pass: a tree, then written.
std::string throughTheTree(const std::string& text) { return writeJSON(fromBoost(parseJSON(text))); }

std::string nested(int depth, const std::string& open, const std::string& inner, const std::string& close) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += open;
  out += inner;
  for (int i = 0; i < depth; ++i) out += close;
  return out;
}

// An object of `count` members whose keys come in descending order, the last key given again when
// `repeatLast`; every value is `value`.
std::string descendingObject(int count, bool repeatLast, const std::string& value) {
  std::string out = "{";
  for (int i = count; i > 0; --i) out += "\"k" + std::to_string(i) + "\": " + value + ", ";
  out += repeatLast ? "\"k1\": 0}" : "\"end\": 0}";
  return out;
}

TEST(EncodedJSONValue, WritesEveryTextAsTheTreeWroteIt) {
  const std::vector<std::string> corpus = {
      // Scalars at the top, with space around them.
      "null",
      " true ",
      "false",
      "\"x\"",
      "0",
      "-0",
      "\n17\t",
      // Number forms: as the database renders them and as others write them.
      "[0, -0, 0.0, -0.0, 1.0, 1.50, 1e2, 1E+2, 1e-3, 0.1, 0.30000000000000004, 123.456e-7, 2.5e-400]",
      "[9007199254740992, 9007199254740993, -9007199254740993, 12345678901234567890, 18446744073709551615]",
      "[18446744073709551616, -9223372036854775808, -9223372036854775809, 123456789012345678901234567890]",
      "[1.7976931348623157e308, 5e-324, 4.9406564584124654e-324, 1e21, 1e-7, 100000000000000000000000]",
      "[0.1000000000000000055511151231257827, 3.141592653589793238462643383279, 1.00000000000000011102230246251565]",
      // Texts: escapes, control characters, the solidus, non-ASCII raw and escaped, surrogate pairs.
      R"(["a\"b\\c\/d", "\b\f\n\r\t", "\u0001\u001f\u007f", "\u00e9\u4e2d\ud83d\ude00", "a\u0000b"])",
      "[\"é中😀\", \"e\xcc\x81\", \"\xef\xbb\xbf\", \"\xf4\x8f\xbf\xbf\"]",
      // Keys: sorted by their bytes, not by length first (the database's order) and not as escaped.
      R"({"b": 1, "aa": 2, "c": {"zz": 1, "y": 2}, "": 0})",
      R"({"\"": 1, "!": 2, "#": 3, "\\": 4, "\u0000": 5, "é": 6, "z": 7, "Z": 8, "\ud83d\ude00": 9})",
      R"({"ab": 1, "a": 2, "a\u0000": 3, "abc": 4})",
      // Nesting: empty containers, objects in arrays in objects, the deepest the reader takes.
      R"({"a": {}, "b": [], "c": [{}], "d": [[]], "e": [{"y": [1, {"k": 2, "j": [3]}], "x": null}]})",
      nested(31, "{\"k\": [", "{}", "]}"),
      nested(64, "[", "1", "]"),
      nested(63, "[", "{\"b\": 1, \"a\": 2}", "]"),
      // Keys given twice: the tree keeps one, here as in the nested object.
      R"({"a": 1, "a": 2})",
      R"({"b": 1, "a": 2, "b": 3})",
      R"([{"x": {"k": 1, "k": [2]}}])",
      // Objects larger than a handful of members, out of order and with a key given twice, in the
      // stored form and with an escape that the stored form never has.
      descendingObject(40, false, "1"),
      descendingObject(40, true, "1"),
      descendingObject(40, false, R"("\u0041")"),
      descendingObject(40, true, R"("\u0041")"),
  };
  for (const auto& text : corpus) {
    EXPECT_EQ(EncodedJSONValue::fromText(text).text(), throughTheTree(text)) << text;
  }
}

TEST(EncodedJSONValue, RefusesWhatTheReaderRefusesWithItsError) {
  const std::vector<std::string> bad = {
      "",
      "  ",
      "{\"n\": 1e400}",
      "[1, -1e400]",
      "\"\xff\"",
      "\"\xed\xa0\x80\"",
      "{\"a\": 1,}",
      "[1] [2]",
      "[1",
      "{\"a\" 1}",
      nested(65, "[", "", "]"),
      nested(65, "{\"a\": ", "1", "}"),
  };
  for (const auto& text : bad) {
    std::string expected;
    try {
      parseJSON(text);
      ADD_FAILURE() << "the reader took: " << text;
    } catch (const DecodingError& e) {
      expected = e.message();
    }
    try {
      EncodedJSONValue::fromText(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted) << text;
      EXPECT_EQ(e.message(), expected) << text;
    }
  }
}

TEST(EncodedJSONValue, ComparesAsTheValueItHolds) {
  const JSONValue object = JSONValue::object({{"a", 1}, {"b", JSONValue::array({true, nullptr})}});
  EXPECT_EQ(EncodedJSONValue(object).text(), R"({"a":1,"b":[true,null]})");
  EXPECT_EQ(EncodedJSONValue::fromText(R"({"b": [true, null], "a": 1.0})"), object);
  EXPECT_EQ(EncodedJSONValue::fromText("0"), EncodedJSONValue::fromText("-0"));
  EXPECT_EQ(EncodedJSONValue::fromText("\"\xc3\xa9\""),
            EncodedJSONValue::fromText("\"e\xcc\x81\"")); // é composed or not
  EXPECT_FALSE(EncodedJSONValue::fromText("{}") == EncodedJSONValue::fromText("[]"));
  EXPECT_FALSE(EncodedJSONValue::fromText("[1, 2]") == EncodedJSONValue::fromText("[2, 1]"));
  EXPECT_EQ(EncodedJSONValue(), JSONValue(nullptr));
  EXPECT_EQ(EncodedJSONValue::fromText(R"({"b": [1, {"d": 2, "c": 3}]})").value(),
            JSONValue::object({{"b", JSONValue::array({1, JSONValue::object({{"c", 3}, {"d", 2}})})}}));
}

} // namespace
} // namespace vorantide::platform::json
