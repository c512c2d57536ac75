#pragma once

#include "platform/json/codec_fwd.h"

#include <string>

namespace vorantide::server {

// Body of POST v1/tasks/:id/links; relation and id are checked by the route, not here.
struct LinkRequest {
  std::string relation;
  std::string linkedTaskID;

  static LinkRequest decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
};

} // namespace vorantide::server
