/*
 * Converts a project membership to and from its JSON object and compares memberships, text through
 * sameText and the time by its own equality.
 */
#include "server/api/project_member_dto.h"

#include "platform/json/codec.h"
#include "server/api/wire_equality.h"

namespace vorantide::server {

// The first three values are all strings filled by position, so swapping "name" and "role" here
// would compile and mix them up.
ProjectMemberDTO ProjectMemberDTO::decode(const platform::json::ObjectReader& in) {
  return ProjectMemberDTO{
      in.required<std::string>("userId"),
      in.required<std::string>("name"),
      in.required<std::string>("role"),
      in.required<platform::time::Timestamp>("joinedAt"),
  };
}

void ProjectMemberDTO::encode(platform::json::ObjectWriter& out) const {
  out.field("userId", userId);
  out.field("name", name);
  out.field("role", role);
  out.field("joinedAt", joinedAt);
}

bool operator==(const ProjectMemberDTO& a, const ProjectMemberDTO& b) {
  return sameText(a.userId, b.userId) && sameText(a.name, b.name) && sameText(a.role, b.role) &&
         a.joinedAt == b.joinedAt;
}

} // namespace vorantide::server
