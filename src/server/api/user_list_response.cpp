/*
 * Carries the user list under the single key "users" and leaves each element's form and comparison
 * to UserDTO.
 */
#include "server/api/user_list_response.h"

#include "platform/json/codec.h"
#include "server/api/wire_equality.h"

namespace vorantide::server {

UserListResponse UserListResponse::decode(const platform::json::ObjectReader& in) {
  return UserListResponse{
      in.required<std::vector<UserDTO>>("users"),
  };
}

void UserListResponse::encode(platform::json::ObjectWriter& out) const {
  out.field("users", users);
}

bool operator==(const UserListResponse& a, const UserListResponse& b) {
  // Order counts: the same users listed differently are unequal.
  return a.users == b.users;
}

} // namespace vorantide::server
