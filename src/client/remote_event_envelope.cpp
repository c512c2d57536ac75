/*
 * Maps an event envelope to and from JSON, with decode and encode using the same six keys so that
 * a record can go out and come back.
 */
#include "client/remote_event_envelope.h"

#include "platform/json/codec.h"

namespace vorantide::client {

using platform::json::JSONValue;
using platform::time::Timestamp;

// Values are matched to members by position, so this order must follow the struct's declaration.
// Swapping taskID and deviceID would still compile, as both are optional strings.
RemoteEventEnvelope RemoteEventEnvelope::decode(const platform::json::ObjectReader& in) {
  return RemoteEventEnvelope{
      in.required<std::int64_t>("id"),   in.optional<std::string>("taskID"),  in.required<std::string>("type"),
      in.required<JSONValue>("payload"), in.required<Timestamp>("createdAt"), in.optional<std::string>("deviceID"),
  };
}

void RemoteEventEnvelope::encode(platform::json::ObjectWriter& out) const {
  out.field("id", id);
  out.field("taskID", taskID);
  out.field("type", type);
  out.field("payload", payload);
  out.field("createdAt", createdAt);
  out.field("deviceID", deviceID);
}

} // namespace vorantide::client
