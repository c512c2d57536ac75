/*
 * Reads and writes the one-key JSON body that names the user to add; decode and encode must agree
 * on the key.
 */
#include "server/api/add_project_member_request.h"

#include "platform/json/codec.h"

namespace vorantide::server {

AddProjectMemberRequest AddProjectMemberRequest::decode(const platform::json::ObjectReader& in) {
  return AddProjectMemberRequest{
      in.required<std::string>("userId"),
  };
}

void AddProjectMemberRequest::encode(platform::json::ObjectWriter& out) const {
  out.field("userId", userId);
}

} // namespace vorantide::server
