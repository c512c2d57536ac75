/*
 * Converts one event of the feed to and from JSON, passing the payload through as an
 * EncodedJSONValue so that it appears as nested JSON.
 */
#include "server/api/remote_event_api_envelope.h"

#include "platform/json/codec.h"
#include "server/api/wire_equality.h"

namespace vorantide::server {

using platform::json::EncodedJSONValue;

// The payload is required, whereas "taskID" and "deviceID" may be missing. The initializers must
// keep the struct's member order.
RemoteEventAPIEnvelope RemoteEventAPIEnvelope::decode(const platform::json::ObjectReader& in) {
  return RemoteEventAPIEnvelope{
      in.required<std::int64_t>("id"),
      in.optional<std::string>("taskID"),
      in.required<std::string>("type"),
      in.required<EncodedJSONValue>("payload"),
      in.required<platform::time::Timestamp>("createdAt"),
      in.optional<std::string>("deviceID"),
  };
}

void RemoteEventAPIEnvelope::encode(platform::json::ObjectWriter& out) const {
  out.field("id", id);
  out.field("taskID", taskID);
  out.field("type", type);
  out.field("payload", payload);
  out.field("createdAt", createdAt);
  out.field("deviceID", deviceID);
}

// The payload is compared by EncodedJSONValue's own equality, not through sameText like the text
// fields.
bool operator==(const RemoteEventAPIEnvelope& a, const RemoteEventAPIEnvelope& b) {
  return a.id == b.id && sameText(a.taskID, b.taskID) && sameText(a.type, b.type) && a.payload == b.payload &&
         a.createdAt == b.createdAt && sameText(a.deviceID, b.deviceID);
}

} // namespace vorantide::server
