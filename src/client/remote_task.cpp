/*
 * Maps a task record to and from JSON under keys equal to the member names; decode and encode must
 * change together when a field is added.
 */
#include "client/remote_task.h"

#include "platform/json/codec.h"

namespace vorantide::client {

using platform::time::Timestamp;

// The braces fill members by position, in declaration order. The first nine are all strings, so
// the compiler would not notice two of them swapped. Only executionSource and doneAt are read as
// optional.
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
      in.required<Timestamp>("createdAt"),
      in.required<Timestamp>("updatedAt"),
      in.optional<Timestamp>("doneAt"),
  };
}

// Writes the keys that decode reads, in the same order.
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
  out.field("createdAt", createdAt);
  out.field("updatedAt", updatedAt);
  out.field("doneAt", doneAt);
}

} // namespace vorantide::client
