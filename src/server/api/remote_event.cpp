/*
 * Converts a stored event to and from JSON with its payload as a plain string, so a payload of
 * {"a":1} travels as quoted text and not as a nested object.
 */
#include "server/api/remote_event.h"

#include "platform/json/codec.h"
#include "server/api/wire_equality.h"

namespace vorantide::server {

// The event's kind is under "eventType" here, while RemoteEventAPIEnvelope uses "type"; the two
// forms cannot be decoded interchangeably.
RemoteEvent RemoteEvent::decode(const platform::json::ObjectReader& in) {
  return RemoteEvent{
      in.required<std::int64_t>("id"),
      in.optional<std::string>("taskID"),
      in.required<std::string>("eventType"),
      in.required<std::string>("payload"),
      in.required<platform::time::Timestamp>("createdAt"),
      in.optional<std::string>("deviceID"),
  };
}

void RemoteEvent::encode(platform::json::ObjectWriter& out) const {
  out.field("id", id);
  out.field("taskID", taskID);
  out.field("eventType", eventType);
  out.field("payload", payload);
  out.field("createdAt", createdAt);
  out.field("deviceID", deviceID);
}

// The payload is compared as text, without parsing the JSON it holds.
bool operator==(const RemoteEvent& a, const RemoteEvent& b) {
  return a.id == b.id && sameText(a.taskID, b.taskID) && sameText(a.eventType, b.eventType) &&
         sameText(a.payload, b.payload) && a.createdAt == b.createdAt && sameText(a.deviceID, b.deviceID);
}

} // namespace vorantide::server
