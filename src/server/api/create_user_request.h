#pragma once

#include "platform/json/codec_fwd.h"

#include <string>

namespace vorantide::server {

// Body of POST v1/users; the server makes the id.
struct CreateUserRequest {
  std::string name;

  static CreateUserRequest decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
};

} // namespace vorantide::server
