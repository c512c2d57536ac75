/*
 * Converts the sync snapshot to and from its JSON object and compares two snapshots field by
 * field, leaving each task and link to its own record type.
 */
#include "server/api/sync_bootstrap_api_response.h"

#include "platform/json/codec.h"
#include "server/api/wire_equality.h"

namespace vorantide::server {

// The values fill the struct by position, so their order must follow its declaration: serverID and
// deviceID are both strings, and swapping them would still compile.
SyncBootstrapAPIResponse SyncBootstrapAPIResponse::decode(const platform::json::ObjectReader& in) {
  return SyncBootstrapAPIResponse{
      in.required<std::int64_t>("schemaVersion"),
      in.required<std::string>("serverID"),
      in.required<std::string>("deviceID"),
      in.required<std::int64_t>("highWatermarkEventID"),
      in.required<platform::time::Timestamp>("serverTime"),
      in.required<std::vector<RemoteTask>>("tasks"),
      in.required<std::vector<RemoteTaskLink>>("taskLinks"),
  };
}

void SyncBootstrapAPIResponse::encode(platform::json::ObjectWriter& out) const {
  out.field("schemaVersion", schemaVersion);
  out.field("serverID", serverID);
  out.field("deviceID", deviceID);
  out.field("highWatermarkEventID", highWatermarkEventID);
  out.field("serverTime", serverTime);
  out.field("tasks", tasks);
  out.field("taskLinks", taskLinks);
}

// The vectors compare element by element in order, so the same tasks listed in another order make
// two snapshots unequal.
bool operator==(const SyncBootstrapAPIResponse& a, const SyncBootstrapAPIResponse& b) {
  return a.schemaVersion == b.schemaVersion && sameText(a.serverID, b.serverID) &&
         sameText(a.deviceID, b.deviceID) && a.highWatermarkEventID == b.highWatermarkEventID &&
         a.serverTime == b.serverTime && a.tasks == b.tasks && a.taskLinks == b.taskLinks;
}

} // namespace vorantide::server
