#pragma once

#include "platform/json/codec_fwd.h"

#include <string>
#include <vector>

namespace vorantide::server {

// Body of POST v1/tasks/:id/submit: a plan awaiting confirmation. An empty list of changes is a
// value; a missing one does not decode.
struct SubmitRequest {
  std::string plan;
  std::vector<std::string> changes;

  static SubmitRequest decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
};

} // namespace vorantide::server
