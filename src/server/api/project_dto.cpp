/*
 * Converts a project to and from its JSON object and compares two projects field by field, with
 * text compared through sameText.
 */
#include "server/api/project_dto.h"

#include "platform/json/codec.h"
#include "server/api/wire_equality.h"

namespace vorantide::server {

// Values land in the members by position, so this order must match the struct; "description" and
// "memberCount" may be missing.
ProjectDTO ProjectDTO::decode(const platform::json::ObjectReader& in) {
  return ProjectDTO{
      in.required<std::string>("id"),
      in.required<std::string>("name"),
      in.optional<std::string>("description"),
      in.optional<std::int64_t>("memberCount"),
      in.required<platform::time::Timestamp>("createdAt"),
  };
}

void ProjectDTO::encode(platform::json::ObjectWriter& out) const {
  out.field("id", id);
  out.field("name", name);
  out.field("description", description);
  out.field("memberCount", memberCount);
  out.field("createdAt", createdAt);
}

// An absent memberCount differs from a count of 0.
bool operator==(const ProjectDTO& a, const ProjectDTO& b) {
  return sameText(a.id, b.id) && sameText(a.name, b.name) && sameText(a.description, b.description) &&
         a.memberCount == b.memberCount && a.createdAt == b.createdAt;
}

} // namespace vorantide::server
