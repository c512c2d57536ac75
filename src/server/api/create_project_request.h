#pragma once

#include "platform/json/codec_fwd.h"

#include <optional>
#include <string>

namespace vorantide::server {

// Body of POST v1/projects; the client chooses the id.
struct CreateProjectRequest {
  std::string id;
  std::string name;
  std::optional<std::string> description;

  static CreateProjectRequest decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
};

} // namespace vorantide::server
