/*
 * Reads and writes the body of a task state change, where the state must be present and a missing
 * reason stays an empty optional.
 */
#include "server/api/state_update_request.h"

#include "platform/json/codec.h"

namespace vorantide::server {

StateUpdateRequest StateUpdateRequest::decode(const platform::json::ObjectReader& in) {
  return StateUpdateRequest{
      in.required<std::string>("state"),
      in.optional<std::string>("reason"),
  };
}

void StateUpdateRequest::encode(platform::json::ObjectWriter& out) const {
  out.field("state", state);
  out.field("reason", reason);
}

} // namespace vorantide::server
