#pragma once

#include "platform/json/codec_fwd.h"

#include <string>

namespace vorantide::server {

// Body of POST v1/projects/:projectId/members. The key is "userId" (lower-case d).
struct AddProjectMemberRequest {
  std::string userId;

  static AddProjectMemberRequest decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
};

} // namespace vorantide::server
