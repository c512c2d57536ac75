/*
 * Declares the body that reports a task's outcome as one string, with its conversions from and to
 * JSON.
 */
#pragma once

#include "platform/json/codec_fwd.h"

#include <string>

namespace vorantide::server {

// Body of POST v1/tasks/:id/done.
struct DoneRequest {
  std::string outcome;

  static DoneRequest decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
};

} // namespace vorantide::server
