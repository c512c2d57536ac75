#pragma once

#include "platform/json/codec_fwd.h"


namespace vorantide::server {

// Answer of the project, user and member deletions.
struct SuccessResponse {
  bool success;

  static SuccessResponse decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const SuccessResponse& a, const SuccessResponse& b);
};

} // namespace vorantide::server
