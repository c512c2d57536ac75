#pragma once

#include "platform/json/codec_fwd.h"

#include <optional>
#include <string>

namespace vorantide::server {

// Body of POST v1/tasks/:id/state; the state name is checked by the route, not here.
struct StateUpdateRequest {
  std::string state;
  std::optional<std::string> reason;

  static StateUpdateRequest decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
};

} // namespace vorantide::server
