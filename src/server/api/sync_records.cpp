/*
 * Converts dependency links and the sync snapshot that carries them to and from JSON, and compares
 * them. The snapshot's vectors are decoded, written and compared through RemoteTask and
 * RemoteTaskLink, so a change to either record changes the snapshot as well. All fields here are
 * required.
 */
#include "server/api/sync_records.h"

#include "platform/json/codec.h"
#include "server/api/wire_equality.h"

namespace vorantide::server {

// Three neighbouring strings are filled by position: exchanging taskID and linkedTaskID would
// compile and turn the dependency round.
RemoteTaskLink RemoteTaskLink::decode(const platform::json::ObjectReader& in) {
  return RemoteTaskLink{
      in.required<std::string>("taskID"),
      in.required<std::string>("relation"),
      in.required<std::string>("linkedTaskID"),
      in.required<platform::time::Timestamp>("createdAt"),
  };
}

void RemoteTaskLink::encode(platform::json::ObjectWriter& out) const {
  out.field("taskID", taskID);
  out.field("relation", relation);
  out.field("linkedTaskID", linkedTaskID);
  out.field("createdAt", createdAt);
}

bool operator==(const RemoteTaskLink& a, const RemoteTaskLink& b) {
  return sameText(a.taskID, b.taskID) && sameText(a.relation, b.relation) && sameText(a.linkedTaskID, b.linkedTaskID) &&
         a.createdAt == b.createdAt;
}

// A device without tasks or links still needs both arrays in the object, since an empty array is a
// value and a missing key is not.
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

// Cheap scalar and text checks come before the vectors, so snapshots that differ there are told
// apart without walking their tasks and links.
bool operator==(const SyncBootstrapAPIResponse& a, const SyncBootstrapAPIResponse& b) {
  return a.schemaVersion == b.schemaVersion && sameText(a.serverID, b.serverID) && sameText(a.deviceID, b.deviceID) &&
         a.highWatermarkEventID == b.highWatermarkEventID && a.serverTime == b.serverTime && a.tasks == b.tasks &&
         a.taskLinks == b.taskLinks;
}

} // namespace vorantide::server
