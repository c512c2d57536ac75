/*
 * Maps the sync snapshot to and from JSON, handing each task and link to its own type's functions.
 */
#include "client/sync_bootstrap_response.h"

#include "platform/json/codec.h"

namespace vorantide::client {

using platform::time::Timestamp;

// The seven keys are all required, and both lists must be present. serverID and deviceID are
// neighbouring strings filled by position, so keep the order of the struct.
SyncBootstrapResponse SyncBootstrapResponse::decode(const platform::json::ObjectReader& in) {
  return SyncBootstrapResponse{
      in.required<std::int64_t>("schemaVersion"),
      in.required<std::string>("serverID"),
      in.required<std::string>("deviceID"),
      in.required<std::int64_t>("highWatermarkEventID"),
      in.required<Timestamp>("serverTime"),
      in.required<std::vector<RemoteTask>>("tasks"),
      in.required<std::vector<RemoteTaskLink>>("taskLinks"),
  };
}

// Uses the keys that decode reads, so a written snapshot can be read again.
void SyncBootstrapResponse::encode(platform::json::ObjectWriter& out) const {
  out.field("schemaVersion", schemaVersion);
  out.field("serverID", serverID);
  out.field("deviceID", deviceID);
  out.field("highWatermarkEventID", highWatermarkEventID);
  out.field("serverTime", serverTime);
  out.field("tasks", tasks);
  out.field("taskLinks", taskLinks);
}

} // namespace vorantide::client
