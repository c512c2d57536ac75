/*
 * Converts a page of events to and from JSON, with two ways of writing it: encode() goes through
 * the generic object writer, while writeEventPage() appends the text by hand to one string. A key
 * added to the page or to its events has to be added to both.
 */
#include "server/api/event_page_api_response.h"

#include "platform/json/codec.h"

#include <charconv>

namespace vorantide::server {

EventPageAPIResponse EventPageAPIResponse::decode(const platform::json::ObjectReader& in) {
  return EventPageAPIResponse{
      in.required<std::int64_t>("schemaVersion"),
      in.required<std::vector<RemoteEventAPIEnvelope>>("events"),
      in.required<std::int64_t>("nextCursor"),
      in.required<std::int64_t>("highWatermarkEventID"),
      in.required<bool>("hasMore"),
  };
}

void EventPageAPIResponse::encode(platform::json::ObjectWriter& out) const {
  out.field("schemaVersion", schemaVersion);
  out.field("events", events);
  out.field("nextCursor", nextCursor);
  out.field("highWatermarkEventID", highWatermarkEventID);
  out.field("hasMore", hasMore);
}

namespace {

void appendInteger(std::string& out, std::int64_t value) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion cannot
  // run out of room and its error code needs no test.
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// The member's key, with the comma that separates it from the one before.
void appendKey(std::string& out, std::string_view key) {
  // The comma is unconditional, so an object's first member cannot come through here;
  // schemaVersion and id are written as literals instead.
  out += ',';
  platform::json::appendJSONString(out, key);
  out += ':';
}

} // namespace

// Keys and order as in encode() of this record and of RemoteEventAPIEnvelope.
std::string writeEventPage(const EventPageAPIResponse& page) {
  using platform::json::appendJSONString;
  // An estimate that saves regrowth, not a limit: two events with payloads of 10 and 30 bytes
  // reserve 128 + 202 + 222 = 552.
  std::size_t size = 128;
  for (const auto& event : page.events) size += 192 + event.payload.text().size();
  std::string out;
  out.reserve(size);
  out += R"({"schemaVersion":)";
  appendInteger(out, page.schemaVersion);
  out += R"(,"events":[)";
  bool first = true;
  for (const auto& event : page.events) {
    if (!first) out += ',';
    first = false;
    out += R"({"id":)";
    appendInteger(out, event.id);
    // An absent task leaves the key out altogether; no null is written.
    if (event.taskID) {
      appendKey(out, "taskID");
      appendJSONString(out, *event.taskID);
    }
    appendKey(out, "type");
    appendJSONString(out, event.type);
    appendKey(out, "payload");
    // Appended raw, so the payload must already be valid JSON text; escaping it would turn it into
    // a string.
    out += event.payload.text();
    appendKey(out, "createdAt");
    // The fraction is lost here: 12:00:00.900 is written as 12:00:00Z.
    appendJSONString(out, platform::time::formatISO8601(event.createdAt));
    if (event.deviceID) {
      appendKey(out, "deviceID");
      appendJSONString(out, *event.deviceID);
    }
    out += '}';
  }
  out += ']';
  appendKey(out, "nextCursor");
  appendInteger(out, page.nextCursor);
  appendKey(out, "highWatermarkEventID");
  appendInteger(out, page.highWatermarkEventID);
  appendKey(out, "hasMore");
  out += page.hasMore ? "true" : "false";
  out += '}';
  return out;
}

} // namespace vorantide::server
