#pragma once

#include "platform/json/codec_fwd.h"
#include "platform/time/timestamp.h"

#include <string>

namespace vorantide::server {

// One membership of a user in a project. The key is "userId" (lower-case d).
struct ProjectMemberDTO {
  std::string userId;
  std::string name;
  std::string role;
  platform::time::Timestamp joinedAt;

  static ProjectMemberDTO decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const ProjectMemberDTO& a, const ProjectMemberDTO& b);
};

} // namespace vorantide::server
