#pragma once

#include "platform/json/codec_fwd.h"
#include "platform/time/timestamp.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vorantide::server {

// A user. The project count is present in the user list (0 included) and absent in the
// answer of creation.
struct UserDTO {
  std::string id;
  std::string name;
  std::optional<std::int64_t> projectCount;
  platform::time::Timestamp createdAt;

  static UserDTO decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const UserDTO& a, const UserDTO& b);
};

} // namespace vorantide::server
