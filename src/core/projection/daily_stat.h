#pragma once

#include <cstdint>
#include <string>

namespace vorantide::core {

// The tasks created and finished on one UTC calendar day.
struct DailyStat {
  std::string date;         // "yyyy-MM-dd"
  std::int64_t created = 0; // tasks created that day, whatever their state
  std::int64_t done = 0;    // tasks now done whose last change fell on that day
};

} // namespace vorantide::core
