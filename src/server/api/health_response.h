#pragma once

#include "platform/json/codec_fwd.h"

#include <string>

namespace vorantide::server {

// The answer of GET /health: {"status":"ok"}.
struct HealthResponse {
  std::string status;

  void encode(platform::json::ObjectWriter& out) const;
};

} // namespace vorantide::server
