/*
 * Maps one page of events to and from JSON, with every field required on decoding.
 */
#include "client/event_page_response.h"

#include "platform/json/codec.h"

namespace vorantide::client {

EventPageResponse EventPageResponse::decode(const platform::json::ObjectReader& in) {
  // Values fill the struct by position, so this order must follow the member declarations;
  // swapping the two neighbouring 64-bit cursors would still compile.
  return EventPageResponse{
      in.required<std::int64_t>("schemaVersion"),
      in.required<std::vector<RemoteEventEnvelope>>("events"),
      in.required<std::int64_t>("nextCursor"),
      in.required<std::int64_t>("highWatermarkEventID"),
      in.required<bool>("hasMore"),
  };
}

void EventPageResponse::encode(platform::json::ObjectWriter& out) const {
  out.field("schemaVersion", schemaVersion);
  out.field("events", events);
  out.field("nextCursor", nextCursor);
  out.field("highWatermarkEventID", highWatermarkEventID);
  out.field("hasMore", hasMore);
}

} // namespace vorantide::client
