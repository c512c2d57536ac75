/*
 * Reads and writes the body that finishes a task, an object with the single required key
 * "outcome".
 */
#include "server/api/done_request.h"

#include "platform/json/codec.h"

namespace vorantide::server {

DoneRequest DoneRequest::decode(const platform::json::ObjectReader& in) {
  return DoneRequest{in.required<std::string>("outcome")};
}

void DoneRequest::encode(platform::json::ObjectWriter& out) const { out.field("outcome", outcome); }

} // namespace vorantide::server
