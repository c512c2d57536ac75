/*
 * Turns a user record into a JSON object and back, and compares two of them. decode and encode use
 * the same four keys, so renaming one means changing both.
 */
#include "server/api/user_dto.h"

#include "platform/json/codec.h"
#include "server/api/wire_equality.h"

namespace vorantide::server {

UserDTO UserDTO::decode(const platform::json::ObjectReader& in) {
  // The initialiser is positional: these reads must keep the order of the struct's fields.
  return UserDTO{
      in.required<std::string>("id"),
      in.required<std::string>("name"),
      in.optional<std::int64_t>("projectCount"),
      in.required<platform::time::Timestamp>("createdAt"),
  };
}

void UserDTO::encode(platform::json::ObjectWriter& out) const {
  out.field("id", id);
  out.field("name", name);
  out.field("projectCount", projectCount);
  out.field("createdAt", createdAt);
}

bool operator==(const UserDTO& a, const UserDTO& b) {
  // An absent count differs from a count of 0.
  return sameText(a.id, b.id) && sameText(a.name, b.name) && a.projectCount == b.projectCount &&
         a.createdAt == b.createdAt;
}

} // namespace vorantide::server
