#pragma once

// The ids of the events committed after `watermark`, in id order: what a follower of the event
// feed must end up having seen.

#include "support/test_database.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vorantide::testing {

inline std::vector<std::int64_t> committedEventIdsAfter(const TestDatabase& db, std::int64_t watermark) {
  const std::string list = db.scalar(
      "SELECT COALESCE(string_agg(id::text, ',' ORDER BY id), '') FROM events WHERE id > " + std::to_string(watermark));
  std::vector<std::int64_t> ids;
  for (std::size_t start = 0; start < list.size();) {
    auto comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    ids.push_back(std::stoll(list.substr(start, comma - start)));
    start = comma + 1;
  }
  return ids;
}

} // namespace vorantide::testing
