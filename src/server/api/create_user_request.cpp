/*
 * Reads and writes the one-key JSON body of a user creation; the name's content is not checked
 * here.
 */
#include "server/api/create_user_request.h"

#include "platform/json/codec.h"

namespace vorantide::server {

CreateUserRequest CreateUserRequest::decode(const platform::json::ObjectReader& in) {
  return CreateUserRequest{
      in.required<std::string>("name"),
  };
}

void CreateUserRequest::encode(platform::json::ObjectWriter& out) const {
  out.field("name", name);
}

} // namespace vorantide::server
