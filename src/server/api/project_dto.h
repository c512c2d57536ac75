#pragma once

#include "platform/json/codec_fwd.h"
#include "platform/time/timestamp.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vorantide::server {

// A server project. The member count is present in the project list (0 included) and
// absent in the answers of creation and update.
struct ProjectDTO {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::int64_t> memberCount;
  platform::time::Timestamp createdAt;

  static ProjectDTO decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const ProjectDTO& a, const ProjectDTO& b);
};

} // namespace vorantide::server
