/*
 * Reads and writes the body that submits a task's plan, with both fields required and filled by
 * position in the struct's order.
 */
#include "server/api/submit_request.h"

#include "platform/json/codec.h"

namespace vorantide::server {

SubmitRequest SubmitRequest::decode(const platform::json::ObjectReader& in) {
  return SubmitRequest{
      in.required<std::string>("plan"),
      in.required<std::vector<std::string>>("changes"),
  };
}

void SubmitRequest::encode(platform::json::ObjectWriter& out) const {
  out.field("plan", plan);
  out.field("changes", changes);
}

} // namespace vorantide::server
