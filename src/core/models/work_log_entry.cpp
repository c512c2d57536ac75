/*
 * Maps a work log entry to and from a JSON object; both directions must use the same keys, or
 * entries written earlier could no longer be read.
 */
#include "core/models/work_log_entry.h"

#include "platform/json/codec.h"

namespace vorantide::core {

WorkLogEntry WorkLogEntry::decode(const platform::json::ObjectReader& in) {
  WorkLogEntry e;
  e.timestamp = in.required<platform::time::Timestamp>("timestamp");
  e.summary = in.required<std::string>("summary");
  e.gitStats = in.optional<GitStats>("gitStats");
  return e;
}

void WorkLogEntry::encode(platform::json::ObjectWriter& out) const {
  out.field("timestamp", timestamp);
  out.field("summary", summary);
  out.field("gitStats", gitStats);
}

} // namespace vorantide::core
