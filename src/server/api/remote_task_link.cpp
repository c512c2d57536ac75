/*
 * Converts a task link to and from its JSON object and compares links, with the relation handled
 * as plain text and not checked here.
 */
#include "server/api/remote_task_link.h"

#include "platform/json/codec.h"
#include "server/api/wire_equality.h"

namespace vorantide::server {

// Both task ids are strings filled by position; exchanging "taskID" and "linkedTaskID" would
// compile and reverse the direction of the link.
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
  return sameText(a.taskID, b.taskID) && sameText(a.relation, b.relation) &&
         sameText(a.linkedTaskID, b.linkedTaskID) && a.createdAt == b.createdAt;
}

} // namespace vorantide::server
