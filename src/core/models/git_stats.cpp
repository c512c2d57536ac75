/*
 * Maps a change set's file list and its two counts to and from a JSON object; both directions
 * spell the same three keys, so one renamed in decode() has to be renamed in encode() too.
 */
#include "core/models/git_stats.h"

#include "platform/json/codec.h"

namespace vorantide::core {

GitStats GitStats::decode(const platform::json::ObjectReader& in) {
  GitStats s;
  s.filesChanged = in.required<std::vector<std::string>>("filesChanged");
  s.insertions = in.required<std::int64_t>("insertions");
  s.deletions = in.required<std::int64_t>("deletions");
  return s;
}

void GitStats::encode(platform::json::ObjectWriter& out) const {
  out.field("filesChanged", filesChanged);
  out.field("insertions", insertions);
  out.field("deletions", deletions);
}

} // namespace vorantide::core
