#pragma once

#include "server/api/task_records.h"

#include <string_view>

namespace vorantide::platform::pg {
class Row;
}

namespace vorantide::server {

// The 6 columns of `events` that every event read selects, in this order. The payload comes as
// the database renders the JSONB, the device id as upper-case UUID text.
inline constexpr std::string_view kEventColumns = "id, task_id, event_type, payload::text, device_id, created_at";

// Throws the client's RowDecodingError for a column that does not decode.
RemoteEvent eventFromRow(const platform::pg::Row& row);

// As eventFromRow, with the payload parsed into a JSON value; a payload that does not read as
// JSON throws platform::json::DecodingError.
RemoteEventAPIEnvelope envelopeFromRow(const platform::pg::Row& row);

// Writes the row's event to the page as envelopeFromRow's record would be written, reading each
// column where the result holds it. Throws what envelopeFromRow throws.
void writeEventFromRow(EventPageWriter& page, const platform::pg::Row& row);

} // namespace vorantide::server
