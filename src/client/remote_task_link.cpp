/*
 * Maps a task link to and from JSON, with all four keys required when reading.
 */
#include "client/remote_task_link.h"

#include "platform/json/codec.h"

namespace vorantide::client {

using platform::time::Timestamp;

// Filled by position: swapping taskID and linkedTaskID would compile and silently reverse the
// link's direction.
RemoteTaskLink RemoteTaskLink::decode(const platform::json::ObjectReader& in) {
  return RemoteTaskLink{
      in.required<std::string>("taskID"),
      in.required<std::string>("relation"),
      in.required<std::string>("linkedTaskID"),
      in.required<Timestamp>("createdAt"),
  };
}

void RemoteTaskLink::encode(platform::json::ObjectWriter& out) const {
  out.field("taskID", taskID);
  out.field("relation", relation);
  out.field("linkedTaskID", linkedTaskID);
  out.field("createdAt", createdAt);
}

} // namespace vorantide::client
