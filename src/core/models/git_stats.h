/*
 * Plain value for a change set, compared member by member; both counts start at zero and the file
 * list empty, so a default-constructed one describes no change at all.
 */
#pragma once

#include "platform/json/codec_fwd.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vorantide::core {

// The statistics of one change set.
struct GitStats {
  std::vector<std::string> filesChanged;
  std::int64_t insertions = 0;
  std::int64_t deletions = 0;

  static GitStats decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;

  friend bool operator==(const GitStats&, const GitStats&) = default;
};

} // namespace vorantide::core
