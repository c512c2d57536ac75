/*
 * Declares the project list answer, a thin wrapper whose elements bring their own JSON conversion
 * and equality from ProjectDTO, so a change there changes this answer too.
 */
#pragma once

#include "platform/json/codec_fwd.h"
#include "server/api/project_dto.h"

#include <vector>

namespace vorantide::server {

// Answer of GET v1/projects, newest first.
struct ProjectListResponse {
  std::vector<ProjectDTO> projects;

  static ProjectListResponse decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const ProjectListResponse& a, const ProjectListResponse& b);
};

} // namespace vorantide::server
