/*
 * Turns one row of an event query into a record with the payload as text, an envelope with the
 * payload parsed, or output on a page. All three functions read the columns by position, 0 to 5 in
 * the order of kEventColumns, so a change to that list has to be repeated in each of them.
 */
#include "server/database/event_row.h"

#include "platform/pg/result.h"

namespace vorantide::server {

using platform::time::Timestamp;

RemoteEvent eventFromRow(const platform::pg::Row& row) {
  auto id = row.get<std::int64_t>(0);
  auto taskID = row.get<std::optional<std::string>>(1);
  auto eventType = row.get<std::string>(2);
  auto payload = row.get<std::string>(3);
  auto deviceID = row.get<std::optional<std::string>>(4);
  auto createdAt = row.get<Timestamp>(5);
  // The record takes createdAt before the device id, the reverse of the column order.
  return RemoteEvent{id, std::move(taskID), std::move(eventType), std::move(payload), createdAt, std::move(deviceID)};
}

RemoteEventAPIEnvelope envelopeFromRow(const platform::pg::Row& row) {
  auto id = row.get<std::int64_t>(0);
  auto taskID = row.get<std::optional<std::string>>(1);
  auto type = row.get<std::string>(2);
  // Read where the result holds it: the written form is the only copy made.
  auto payloadText = row.get<std::string_view>(3);
  auto deviceID = row.get<std::optional<std::string>>(4);
  auto createdAt = row.get<Timestamp>(5);
  auto payload = platform::json::EncodedJSONValue::fromText(payloadText);
  return RemoteEventAPIEnvelope{id,        std::move(taskID),  std::move(type), std::move(payload),
                                createdAt, std::move(deviceID)};
}

void writeEventFromRow(EventPageWriter& page, const platform::pg::Row& row) {
  auto id = row.get<std::int64_t>(0);
  auto taskID = row.get<std::optional<std::string_view>>(1);
  auto type = row.get<std::string_view>(2);
  auto payloadText = row.get<std::string_view>(3);
  auto deviceID = row.get<std::optional<platform::pg::UUIDText>>(4);
  auto createdAt = row.get<Timestamp>(5);
  // This view is taken from the local deviceID, which therefore has to live until event() returns;
  // a NULL column leaves it unset.
  std::optional<std::string_view> deviceText;
  if (deviceID) deviceText = deviceID->view();
  page.event(id, taskID, type, payloadText, createdAt, deviceText);
}

} // namespace vorantide::server
