/*
 * Carries a new task's fields between JSON and the struct without supplying defaults: title, body
 * and source must be present, the other eight may be missing.
 */
#include "server/api/create_task_request.h"

#include "platform/json/codec.h"

namespace vorantide::server {

CreateTaskRequest CreateTaskRequest::decode(const platform::json::ObjectReader& in) {
  // The eleven reads fill the members by position. Ten of them are text, so swapping two of the
  // optional ones, such as creator and assignee, would compile and put each value in the wrong
  // field.
  return CreateTaskRequest{
      in.required<std::string>("title"),
      in.required<std::string>("body"),
      in.optional<std::string>("originalBody"),
      in.required<std::string>("source"),
      in.optional<std::string>("project"),
      in.optional<std::string>("taskType"),
      in.optional<std::string>("priority"),
      in.optional<bool>("isAutoExecutable"),
      in.optional<std::string>("executionSource"),
      in.optional<std::string>("creator"),
      in.optional<std::string>("assignee"),
  };
}

void CreateTaskRequest::encode(platform::json::ObjectWriter& out) const {
  out.field("title", title);
  out.field("body", body);
  out.field("originalBody", originalBody);
  out.field("source", source);
  out.field("project", project);
  out.field("taskType", taskType);
  out.field("priority", priority);
  out.field("isAutoExecutable", isAutoExecutable);
  out.field("executionSource", executionSource);
  out.field("creator", creator);
  out.field("assignee", assignee);
}

} // namespace vorantide::server
