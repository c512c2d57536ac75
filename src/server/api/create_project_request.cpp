/*
 * Maps a project creation body to and from JSON, with the description as the one key that may be
 * missing.
 */
#include "server/api/create_project_request.h"

#include "platform/json/codec.h"

namespace vorantide::server {

CreateProjectRequest CreateProjectRequest::decode(const platform::json::ObjectReader& in) {
  // The reads must follow the struct's field order, or id and name change places without a compile
  // error.
  return CreateProjectRequest{
      in.required<std::string>("id"),
      in.required<std::string>("name"),
      in.optional<std::string>("description"),
  };
}

void CreateProjectRequest::encode(platform::json::ObjectWriter& out) const {
  out.field("id", id);
  out.field("name", name);
  out.field("description", description);
}

} // namespace vorantide::server
