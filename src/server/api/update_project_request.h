#pragma once

#include "platform/json/codec_fwd.h"

#include <optional>
#include <string>

namespace vorantide::server {

// Body of PUT v1/projects/:projectId. An absent description clears the stored one.
struct UpdateProjectRequest {
  std::string name;
  std::optional<std::string> description;

  static UpdateProjectRequest decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
};

} // namespace vorantide::server
