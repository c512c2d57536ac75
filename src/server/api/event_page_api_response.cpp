#include "server/api/event_page_api_response.h"

#include "platform/json/codec.h"

namespace vorantide::server {

EventPageAPIResponse EventPageAPIResponse::decode(const platform::json::ObjectReader& in) {
  return EventPageAPIResponse{
      in.required<std::int64_t>("schemaVersion"),
      in.required<std::vector<RemoteEventAPIEnvelope>>("events"),
      in.required<std::int64_t>("nextCursor"),
      in.required<std::int64_t>("highWatermarkEventID"),
      in.required<bool>("hasMore"),
  };
}

void EventPageAPIResponse::encode(platform::json::ObjectWriter& out) const {
  out.field("schemaVersion", schemaVersion);
  out.field("events", events);
  out.field("nextCursor", nextCursor);
  out.field("highWatermarkEventID", highWatermarkEventID);
  out.field("hasMore", hasMore);
}

} // namespace vorantide::server
