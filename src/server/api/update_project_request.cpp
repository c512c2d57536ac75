/*
 * Reads and writes the body of a project update, where the name is required and a missing
 * description decodes to an empty optional.
 */
#include "server/api/update_project_request.h"

#include "platform/json/codec.h"

namespace vorantide::server {

UpdateProjectRequest UpdateProjectRequest::decode(const platform::json::ObjectReader& in) {
  return UpdateProjectRequest{
      in.required<std::string>("name"),
      in.optional<std::string>("description"),
  };
}

void UpdateProjectRequest::encode(platform::json::ObjectWriter& out) const {
  out.field("name", name);
  out.field("description", description);
}

} // namespace vorantide::server
