#pragma once

#include "platform/json/codec_fwd.h"

#include <string>

namespace vorantide::server {

// A machine-readable error code with its user-facing message (the "error" of an envelope).
struct APIErrorResponse {
  std::string code;
  std::string message;

  static APIErrorResponse decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const APIErrorResponse& a, const APIErrorResponse& b);
};

} // namespace vorantide::server
