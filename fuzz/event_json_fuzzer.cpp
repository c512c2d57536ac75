// Arbitrary texts as task events: a ledger line, or the payload of a stored event.
//
// Decoding may refuse the text with a DecodingError or a TaskIDError only; every reader of events
// (the rebuild, the importer, the server's feed) catches those two and nothing else. An event that
// decodes must be written in both key orders, and each form must decode again to an event whose
// ledger line is the same: the ledger is rewritten from decoded events, so a form that does not
// survive its own round trip would change a task on the next rebuild.

#include "core/models/event_json.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace vorantide;

void fail(const char* what) {
  std::fprintf(stderr, "event_json_fuzzer: %s\n", what);
  std::abort();
}

std::optional<core::Event> tryDecode(std::string_view text) {
  try {
    return core::decodeEvent(text);
  } catch (const platform::json::DecodingError&) {
  } catch (const core::TaskIDError&) {}
  return std::nullopt;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<core::Event> event = tryDecode(text);
  if (!event) return 0;

  const std::string line = core::encodeEventText(*event, {.sortedKeys = true});
  const std::string payload = core::encodeEventText(*event, {});

  std::optional<core::Event> fromLine = tryDecode(line);
  if (!fromLine) fail("a ledger line written from an event does not decode");
  if (core::encodeEventText(*fromLine, {.sortedKeys = true}) != line) fail("the ledger line changes across a decode");

  std::optional<core::Event> fromPayload = tryDecode(payload);
  if (!fromPayload) fail("a payload written from an event does not decode");
  if (core::encodeEventText(*fromPayload, {.sortedKeys = true}) != line) fail("the payload decodes to another event");

  core::Event fromValue = core::decodeEventValue(core::encodeEventValue(*event));
  if (core::encodeEventText(fromValue, {.sortedKeys = true}) != line) fail("the JSON value decodes to another event");
  if (fromValue.wireName() != event->wireName()) fail("the event changed its type");
  return 0;
}
