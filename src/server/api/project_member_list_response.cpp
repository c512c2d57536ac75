/*
 * Carries a project's members as one array under "members", leaving each element's own fields to
 * ProjectMemberDTO.
 */
#include "server/api/project_member_list_response.h"

#include "platform/json/codec.h"
#include "server/api/wire_equality.h"

namespace vorantide::server {

ProjectMemberListResponse ProjectMemberListResponse::decode(const platform::json::ObjectReader& in) {
  return ProjectMemberListResponse{
      in.required<std::vector<ProjectMemberDTO>>("members"),
  };
}

void ProjectMemberListResponse::encode(platform::json::ObjectWriter& out) const {
  out.field("members", members);
}

// Order counts: the same members listed in a different order make two unequal answers.
bool operator==(const ProjectMemberListResponse& a, const ProjectMemberListResponse& b) {
  return a.members == b.members;
}

} // namespace vorantide::server
