// Arbitrary texts as stored event payloads on their way into a page of the event feed.
//
// The page reads each payload in one pass into the text it sends. That text must be exactly what
// reading the payload into a tree of the JSON value and writing the tree gives (key order, number
// forms, escapes), and a payload that the tree's reader refuses must be refused with the same
// DecodingError, since a refused payload fails the whole page.

#include "platform/json/codec.h"
#include "platform/json/encoded_json_value.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace json = vorantide::platform::json;

void fail(const char* what) {
  std::fprintf(stderr, "payload_text_fuzzer: %s\n", what);
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> throughTree;
  std::optional<std::string> treeError;
  try {
    throughTree = json::writeJSON(json::fromBoost(json::parseJSON(text)));
  } catch (const json::DecodingError& e) {
    treeError = e.message();
  }
  std::optional<std::string> onePass;
  std::optional<std::string> onePassError;
  try {
    onePass = json::EncodedJSONValue::fromText(text).text();
  } catch (const json::DecodingError& e) {
    onePassError = e.message();
  }
  if (throughTree != onePass) fail("the written text differs from the tree's");
  if (treeError != onePassError) fail("the refusal differs from the tree's");
  return 0;
}
