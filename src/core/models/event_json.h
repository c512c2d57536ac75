#pragma once

// Text and boost::json::value entries of the event JSON. Pulls in Boost.JSON: include it from
// .cpp files only. The form itself is Event::decode / Event::encode (core/models/event.h).
//
//   ledger line:     encodeEventText(e, {.sortedKeys = true})
//   server payload:  encodeEventText(e, {}) or encodeEventValue(e)   (insertion order)

#include "core/models/event.h"
#include "core/models/model_json.h"
#include "platform/json/codec.h"

#include <string>
#include <string_view>

namespace vorantide::core {

// Parses and decodes one event. Throws platform::json::DecodingError (text that is not JSON is
// dataCorrupted at the top) or TaskIDError.
Event decodeEvent(std::string_view text);
// Decodes an already parsed value; anything but an object is a type mismatch.
Event decodeEventValue(const boost::json::value& value);

// The event as a JSON object whose members stand in wire order: "type", "taskID", the case's
// fields, "timestamp".
boost::json::value encodeEventValue(const Event& event);
// One line of JSON: never pretty in this system, keys sorted for the ledger.
std::string encodeEventText(const Event& event, platform::json::WriteOptions options);

} // namespace vorantide::core
