/*
 * Declares the member list answer, a thin wrapper whose elements bring their own JSON conversion
 * and equality from ProjectMemberDTO, so a field added there appears in this answer as well.
 */
#pragma once

#include "platform/json/codec_fwd.h"
#include "server/api/project_member_dto.h"

#include <vector>

namespace vorantide::server {

// Answer of GET v1/projects/:projectId/members, earliest joined first.
struct ProjectMemberListResponse {
  std::vector<ProjectMemberDTO> members;

  static ProjectMemberListResponse decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const ProjectMemberListResponse& a, const ProjectMemberListResponse& b);
};

} // namespace vorantide::server
