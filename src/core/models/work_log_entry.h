#pragma once

#include "core/models/git_stats.h"
#include "platform/json/codec_fwd.h"
#include "platform/time/timestamp.h"

#include <optional>
#include <string>

namespace vorantide::core {

// One record of work done on a task; travels inside the work_log_recorded event.
struct WorkLogEntry {
  platform::time::Timestamp timestamp;
  std::string summary;
  std::optional<GitStats> gitStats; // left out of the JSON when absent, never null

  static WorkLogEntry decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;

  friend bool operator==(const WorkLogEntry&, const WorkLogEntry&) = default;
};

} // namespace vorantide::core
