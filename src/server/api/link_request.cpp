/*
 * Reads and writes the two texts of a link request under the same keys, with neither value checked
 * here.
 */
#include "server/api/link_request.h"

#include "platform/json/codec.h"

namespace vorantide::server {

// The initializers fill the struct by position, so they must follow its member order; two swapped
// strings would still compile.
LinkRequest LinkRequest::decode(const platform::json::ObjectReader& in) {
  return LinkRequest{
      in.required<std::string>("relation"),
      in.required<std::string>("linkedTaskID"),
  };
}

void LinkRequest::encode(platform::json::ObjectWriter& out) const {
  out.field("relation", relation);
  out.field("linkedTaskID", linkedTaskID);
}

} // namespace vorantide::server
