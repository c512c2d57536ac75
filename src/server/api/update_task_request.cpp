/*
 * Reads and writes the body of a partial task update, in which each field may be missing.
 */
#include "server/api/update_task_request.h"

#include "platform/json/codec.h"

namespace vorantide::server {

UpdateTaskRequest UpdateTaskRequest::decode(const platform::json::ObjectReader& in) {
  return UpdateTaskRequest{
      in.optional<std::string>("body"),
      in.optional<std::string>("project"),
      in.optional<std::string>("priority"),
      in.optional<std::string>("creator"),
      in.optional<std::string>("assignee"),
      in.optional<bool>("isAutoExecutable"),
  };
}

// Hands over the optionals themselves, not defaults in their place, so a field that was not given
// is not turned into a value.
void UpdateTaskRequest::encode(platform::json::ObjectWriter& out) const {
  out.field("body", body);
  out.field("project", project);
  out.field("priority", priority);
  out.field("creator", creator);
  out.field("assignee", assignee);
  out.field("isAutoExecutable", isAutoExecutable);
}

} // namespace vorantide::server
