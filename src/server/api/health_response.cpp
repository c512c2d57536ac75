/*
 * Writes the health answer as a single text field; nothing here reads it back.
 */
#include "server/api/health_response.h"

#include "platform/json/codec.h"

namespace vorantide::server {

void HealthResponse::encode(platform::json::ObjectWriter& out) const { out.field("status", status); }

} // namespace vorantide::server
