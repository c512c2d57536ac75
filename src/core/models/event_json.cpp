/*
 * Thin entries that decode and encode an event as text or as an already parsed JSON value, leaving
 * the form itself to Event's own coding.
 */
#include "core/models/event_json.h"

namespace vorantide::core {

Event decodeEvent(std::string_view text) { return platform::json::decode<Event>(text); }

Event decodeEventValue(const boost::json::value& value) {
  // A null is reported as a missing value at the top, not as a type mismatch.
  if (value.is_null())
    throw platform::json::DecodingError(platform::json::DecodingError::Kind::valueNotFound, "", "Object");
  return platform::json::Decoder<Event>::decode(platform::json::ValueReader(value, ""));
}

boost::json::value encodeEventValue(const Event& event) { return platform::json::toJSON(event); }

std::string encodeEventText(const Event& event, platform::json::WriteOptions options) {
  return platform::json::writeJSON(encodeEventValue(event), options);
}

} // namespace vorantide::core
