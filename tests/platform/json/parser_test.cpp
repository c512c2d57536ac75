/*
 * Feeds malformed and borderline texts to parseJSON. Refusals must arrive as a DecodingError of
 * kind dataCorrupted whose message starts with a fixed prefix, while the wording after it is left
 * open.
 */
#include "platform/json/codec.h"

#include <gtest/gtest.h>

namespace vorantide::platform::json {
namespace {

TEST(JSONParser, RefusesWhatIsNotJSONWithADataCorruptedError) {
  const std::vector<std::string> bad = {
      "",
      "  ",
      "1e400",
      "[-1e400]",
      "\"\xff\"",                 // invalid UTF-8
      "\"\xed\xa0\x80\"",         // an encoded surrogate
      std::string("\"a\0b\"", 5), // a raw NUL byte inside a string
      "{\"a\":1,}",               // trailing comma
      "// comment\n1",
      "{\"a\":}",
      "[1] [2]",
      std::string(65, '[') + std::string(65, ']'), // too deep
  };
  for (const auto& text : bad) {
    try {
      parseJSON(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted) << text;
      EXPECT_EQ(e.message().rfind("The given data was not valid input: ", 0), 0u) << e.message();
    }
  }
}

// Depth 64 passes here and 65 fails in the list above, which pins the limit from both sides. The
// strings with a NUL are built with an explicit length, since a plain C string would end at that
// byte.
TEST(JSONParser, AcceptsDepthUpToTheLimitAndEscapedNul) {
  EXPECT_NO_THROW(parseJSON(std::string(64, '[') + std::string(64, ']')));
  auto v = parseJSON(R"("a\u0000b")");
  EXPECT_EQ(std::string(v.get_string().data(), v.get_string().size()), std::string("a\0b", 3));
}

} // namespace
} // namespace vorantide::platform::json
