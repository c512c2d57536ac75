/*
 * Converts a task to and from its JSON object and compares two tasks over all their fields. No
 * value is interpreted on the way: state, priority and type pass through as plain strings, so an
 * unknown word is not rejected here. A new field has to be added to decode, encode and operator==
 * alike.
 */
#include "server/api/remote_task.h"

#include "platform/json/codec.h"
#include "server/api/wire_equality.h"

namespace vorantide::server {

using platform::time::Timestamp;

// The values are matched to members by position. The first nine are all strings, so exchanging for
// instance "body" and "originalBody" would compile and silently swap their contents.
RemoteTask RemoteTask::decode(const platform::json::ObjectReader& in) {
  return RemoteTask{
      in.required<std::string>("id"),
      in.required<std::string>("title"),
      in.required<std::string>("body"),
      in.required<std::string>("originalBody"),
      in.required<std::string>("state"),
      in.required<std::string>("priority"),
      in.required<std::string>("project"),
      in.required<std::string>("source"),
      in.required<std::string>("taskType"),
      in.required<bool>("isAutoExecutable"),
      in.optional<std::string>("executionSource"),
      in.optional<std::string>("creator"),
      in.optional<std::string>("assignee"),
      in.required<Timestamp>("createdAt"),
      in.required<Timestamp>("updatedAt"),
      in.optional<Timestamp>("doneAt"),
  };
}

void RemoteTask::encode(platform::json::ObjectWriter& out) const {
  out.field("id", id);
  out.field("title", title);
  out.field("body", body);
  out.field("originalBody", originalBody);
  out.field("state", state);
  out.field("priority", priority);
  out.field("project", project);
  out.field("source", source);
  out.field("taskType", taskType);
  out.field("isAutoExecutable", isAutoExecutable);
  out.field("executionSource", executionSource);
  out.field("creator", creator);
  out.field("assignee", assignee);
  out.field("createdAt", createdAt);
  out.field("updatedAt", updatedAt);
  out.field("doneAt", doneAt);
}

// Optional fields take part too: two tasks that both lack doneAt agree on it, while one with and
// one without it are unequal. A field left out here would let differing tasks compare equal.
bool operator==(const RemoteTask& a, const RemoteTask& b) {
  return sameText(a.id, b.id) && sameText(a.title, b.title) && sameText(a.body, b.body) &&
         sameText(a.originalBody, b.originalBody) && sameText(a.state, b.state) &&
         sameText(a.priority, b.priority) && sameText(a.project, b.project) && sameText(a.source, b.source) &&
         sameText(a.taskType, b.taskType) && a.isAutoExecutable == b.isAutoExecutable &&
         sameText(a.executionSource, b.executionSource) && sameText(a.creator, b.creator) &&
         sameText(a.assignee, b.assignee) && a.createdAt == b.createdAt && a.updatedAt == b.updatedAt &&
         a.doneAt == b.doneAt;
}

} // namespace vorantide::server
