/*
 * Carries the project list as one array under "projects", leaving each element's own fields to
 * ProjectDTO.
 */
#include "server/api/project_list_response.h"

#include "platform/json/codec.h"
#include "server/api/wire_equality.h"

namespace vorantide::server {

ProjectListResponse ProjectListResponse::decode(const platform::json::ObjectReader& in) {
  return ProjectListResponse{
      in.required<std::vector<ProjectDTO>>("projects"),
  };
}

void ProjectListResponse::encode(platform::json::ObjectWriter& out) const {
  out.field("projects", projects);
}

// Vector equality compares sizes, then elements in order, so the same projects in another order
// are unequal.
bool operator==(const ProjectListResponse& a, const ProjectListResponse& b) {
  return a.projects == b.projects;
}

} // namespace vorantide::server
