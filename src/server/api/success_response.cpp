/*
 * Reads, writes and compares a one-flag answer whose flag is required, so a false result has to be
 * sent as false and not left out.
 */
#include "server/api/success_response.h"

#include "platform/json/codec.h"
#include "server/api/wire_equality.h"

namespace vorantide::server {

SuccessResponse SuccessResponse::decode(const platform::json::ObjectReader& in) {
  return SuccessResponse{
      in.required<bool>("success"),
  };
}

void SuccessResponse::encode(platform::json::ObjectWriter& out) const {
  out.field("success", success);
}

bool operator==(const SuccessResponse& a, const SuccessResponse& b) {
  return a.success == b.success;
}

} // namespace vorantide::server
