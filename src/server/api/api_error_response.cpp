/*
 * Reads, writes and compares the code and message pair that an error envelope carries.
 */
#include "server/api/api_error_response.h"

#include "platform/json/codec.h"
#include "server/api/wire_equality.h"

namespace vorantide::server {

APIErrorResponse APIErrorResponse::decode(const platform::json::ObjectReader& in) {
  // Both members are strings filled by position, so swapping these reads would still compile and
  // exchange code and message.
  return APIErrorResponse{
      in.required<std::string>("code"),
      in.required<std::string>("message"),
  };
}

void APIErrorResponse::encode(platform::json::ObjectWriter& out) const {
  out.field("code", code);
  out.field("message", message);
}

bool operator==(const APIErrorResponse& a, const APIErrorResponse& b) {
  return sameText(a.code, b.code) && sameText(a.message, b.message);
}

} // namespace vorantide::server
