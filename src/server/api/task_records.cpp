/*
 * Converts the task and event feed records to and from JSON, and can also write an event page
 * straight into one text buffer. Each decode() fills its struct by position, and each encode()
 * names the fields in that same order. EventPageWriter opens the page in its constructor, takes
 * one event() per row, and closes the page in finish(), which gives the buffer away. Its pieces
 * ask room() for space and then advance used_, the place of the next byte. A key changed in
 * encode() of the page or its envelope must change in the writer too.
 */
#include "server/api/task_records.h"

#include "platform/json/codec.h"
#include "server/api/wire_equality.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace vorantide::server {

using platform::time::Timestamp;

// The first nine values are all strings matched to the struct by position only, so a field added
// or moved there must be moved here in step, or values land in the wrong fields without a compile
// error.
RemoteTask RemoteTask::decode(const platform::json::ObjectReader& in) {
  return RemoteTask{
      in.required<std::string>("id"),
      in.required<std::string>("title"),
      in.required<std::string>("body"),
      in.required<std::string>("originalBody"),
      in.required<std::string>("state"),
      in.required<std::string>("priority"),
      in.required<std::string>("project"),
      in.required<std::string>("source"),
      in.required<std::string>("taskType"),
      in.required<bool>("isAutoExecutable"),
      in.optional<std::string>("executionSource"),
      in.optional<std::string>("creator"),
      in.optional<std::string>("assignee"),
      in.required<Timestamp>("createdAt"),
      in.required<Timestamp>("updatedAt"),
      in.optional<Timestamp>("doneAt"),
  };
}

void RemoteTask::encode(platform::json::ObjectWriter& out) const {
  out.field("id", id);
  out.field("title", title);
  out.field("body", body);
  out.field("originalBody", originalBody);
  out.field("state", state);
  out.field("priority", priority);
  out.field("project", project);
  out.field("source", source);
  out.field("taskType", taskType);
  out.field("isAutoExecutable", isAutoExecutable);
  out.field("executionSource", executionSource);
  out.field("creator", creator);
  out.field("assignee", assignee);
  out.field("createdAt", createdAt);
  out.field("updatedAt", updatedAt);
  out.field("doneAt", doneAt);
}

// Text goes through sameText, flags and times through ==. For doneAt, two absent times are equal
// and an absent one differs from a present one.
bool operator==(const RemoteTask& a, const RemoteTask& b) {
  return sameText(a.id, b.id) && sameText(a.title, b.title) && sameText(a.body, b.body) &&
         sameText(a.originalBody, b.originalBody) && sameText(a.state, b.state) && sameText(a.priority, b.priority) &&
         sameText(a.project, b.project) && sameText(a.source, b.source) && sameText(a.taskType, b.taskType) &&
         a.isAutoExecutable == b.isAutoExecutable && sameText(a.executionSource, b.executionSource) &&
         sameText(a.creator, b.creator) && sameText(a.assignee, b.assignee) && a.createdAt == b.createdAt &&
         a.updatedAt == b.updatedAt && a.doneAt == b.doneAt;
}

// Read each row left to right: that is the struct's order. Only title, body and source are
// required, and isAutoExecutable keeps "not given" apart from a given false.
CreateTaskRequest CreateTaskRequest::decode(const platform::json::ObjectReader& in) {
  return CreateTaskRequest{
      in.required<std::string>("title"),           in.required<std::string>("body"),
      in.optional<std::string>("originalBody"),    in.required<std::string>("source"),
      in.optional<std::string>("project"),         in.optional<std::string>("taskType"),
      in.optional<std::string>("priority"),        in.optional<bool>("isAutoExecutable"),
      in.optional<std::string>("executionSource"), in.optional<std::string>("creator"),
      in.optional<std::string>("assignee"),
  };
}

void CreateTaskRequest::encode(platform::json::ObjectWriter& out) const {
  out.field("title", title);
  out.field("body", body);
  out.field("originalBody", originalBody);
  out.field("source", source);
  out.field("project", project);
  out.field("taskType", taskType);
  out.field("priority", priority);
  out.field("isAutoExecutable", isAutoExecutable);
  out.field("executionSource", executionSource);
  out.field("creator", creator);
  out.field("assignee", assignee);
}

// Nothing is required, so an empty object decodes to a request that changes nothing.
UpdateTaskRequest UpdateTaskRequest::decode(const platform::json::ObjectReader& in) {
  return UpdateTaskRequest{
      in.optional<std::string>("body"),    in.optional<std::string>("project"),  in.optional<std::string>("priority"),
      in.optional<std::string>("creator"), in.optional<std::string>("assignee"), in.optional<bool>("isAutoExecutable"),
  };
}

void UpdateTaskRequest::encode(platform::json::ObjectWriter& out) const {
  out.field("body", body);
  out.field("project", project);
  out.field("priority", priority);
  out.field("creator", creator);
  out.field("assignee", assignee);
  out.field("isAutoExecutable", isAutoExecutable);
}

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

DoneRequest DoneRequest::decode(const platform::json::ObjectReader& in) {
  return DoneRequest{in.required<std::string>("outcome")};
}

void DoneRequest::encode(platform::json::ObjectWriter& out) const { out.field("outcome", outcome); }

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

RemoteEventAPIEnvelope RemoteEventAPIEnvelope::decode(const platform::json::ObjectReader& in) {
  return RemoteEventAPIEnvelope{
      in.required<std::int64_t>("id"),     in.optional<std::string>("taskID"),
      in.required<std::string>("type"),    in.required<platform::json::EncodedJSONValue>("payload"),
      in.required<Timestamp>("createdAt"), in.optional<std::string>("deviceID"),
  };
}

// EventPageWriter::head() and tail() write these keys by hand in this order; keep the three in
// step.
void RemoteEventAPIEnvelope::encode(platform::json::ObjectWriter& out) const {
  out.field("id", id);
  out.field("taskID", taskID);
  out.field("type", type);
  out.field("payload", payload);
  out.field("createdAt", createdAt);
  out.field("deviceID", deviceID);
}

// The page's defaulted comparison uses this operator for its events, so the text rule here holds
// for whole pages too.
bool operator==(const RemoteEventAPIEnvelope& a, const RemoteEventAPIEnvelope& b) {
  return a.id == b.id && sameText(a.taskID, b.taskID) && sameText(a.type, b.type) && a.payload == b.payload &&
         a.createdAt == b.createdAt && sameText(a.deviceID, b.deviceID);
}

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

// Printable ASCII other than the quote and the backslash, which JSON text holds as it is.
bool plainText(std::string_view s) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t highs = 0x8080808080808080;
  // Gives a nonzero result exactly when some byte of v is zero. A zero byte becomes 0xff after the
  // subtraction and keeps its high bit through the masks; a byte such as 0x63 gives 0x62 and loses
  // it.
  auto zeroByte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    // Copying the eight bytes avoids an unaligned read. Their order within w does not matter, as
    // only the presence of a special byte counts.
    std::memcpy(&w, s.data() + i, sizeof w);
    // XOR turns a quote or backslash into a zero byte. The third term finds bytes below 0x20: 0x1f
    // - 0x20 wraps to 0xff and is flagged, while 0x20 gives 0 and is not. That term masks out
    // bytes from 0x80 up, so the last one catches them.
    const std::uint64_t special =
        zeroByte(w ^ (ones * '"')) | zeroByte(w ^ (ones * '\\')) | ((w - ones * 0x20) & ~w & highs) | (w & highs);
    if (special != 0) return false;
  }
  // Checks the up to seven bytes left over by the same rules, one at a time.
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

} // namespace

EventPageWriter::EventPageWriter(std::int64_t schemaVersion, std::size_t expectedSize) {
  // Sized, not just reserved, because the pieces are written through raw pointers into the string.
  // The extra 128 bytes are for the page's own keys and numbers; a low estimate only costs a call
  // of grow().
  out_.resize(expectedSize + 128);
  literal(R"({"schemaVersion":)");
  integer(schemaVersion);
  literal(R"(,"events":[)");
}

// Doubling keeps repeated growth rare, and used_ + n covers a single large piece: with size 200,
// 190 used and n = 500, the new size is 690. Growing may move the buffer, so a pointer from room()
// is good only until the next call.
void EventPageWriter::grow(std::size_t n) { out_.resize(std::max(out_.size() * 2, used_ + n)); }

void EventPageWriter::raw(std::string_view bytes) {
  // The bytes must not lie in out_ itself, since room() may move it before the copy.
  std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
  used_ += bytes.size();
}

void EventPageWriter::integer(std::int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so 24 are enough and to_chars
  // cannot run out of space. Only the digits written are counted.
  char* at = room(24);
  used_ += static_cast<std::size_t>(std::to_chars(at, at + 24, value).ptr - at);
}

void EventPageWriter::text(std::string_view value) {
  if (!plainText(value)) {
    // Text that needs escaping has no length known beforehand, so it is built in scratch_ first
    // and then copied.
    scratch_.clear();
    platform::json::appendJSONString(scratch_, value);
    raw(scratch_);
    return;
  }
  // The two extra bytes are the quotes, so a four-letter text takes six.
  char* at = room(value.size() + 2);
  at[0] = '"';
  std::memcpy(at + 1, value.data(), value.size());
  at[value.size() + 1] = '"';
  used_ += value.size() + 2;
}

// Keys and order as in encode() of EventPageAPIResponse and of RemoteEventAPIEnvelope.
void EventPageWriter::head(std::int64_t id, std::optional<std::string_view> taskID, std::string_view type) {
  // The comma goes before every event but the first, so finish() has no trailing comma to remove.
  if (first_) {
    literal(R"({"id":)");
  } else {
    literal(R"(,{"id":)");
  }
  first_ = false;
  integer(id);
  // An absent taskID leaves out the key as well, not just its value.
  if (taskID) {
    literal(R"(,"taskID":)");
    text(*taskID);
  }
  literal(R"(,"type":)");
  text(type);
  // Ends right after the colon: the caller must write the payload value next and then call tail().
  literal(R"(,"payload":)");
}

void EventPageWriter::tail(Timestamp createdAt, std::optional<std::string_view> deviceID) {
  literal(R"(,"createdAt":")");
  const std::int64_t second = platform::time::toUnixSeconds(createdAt);
  // haveTime_ is needed besides the second, because lastSecond_ starts at 0, which is itself a
  // valid second.
  if (!haveTime_ || second != lastSecond_) {
    // The date's text needs no escape.
    scratch_.clear();
    platform::time::appendISO8601(scratch_, createdAt);
    // The usual form, as in 1970-01-01T00:00:00Z, has 20 characters and fits lastTime_ exactly; no
    // terminator is stored.
    if (scratch_.size() == lastTime_.size()) {
      std::memcpy(lastTime_.data(), scratch_.data(), lastTime_.size());
      lastSecond_ = second;
      haveTime_ = true;
    } else {
      // A year of another width: not kept.
      haveTime_ = false;
      // Written here directly, and haveTime_ is false by now, so the step below does not write the
      // time a second time.
      raw(scratch_);
    }
  }
  if (haveTime_) {
    std::memcpy(room(lastTime_.size()), lastTime_.data(), lastTime_.size());
    used_ += lastTime_.size();
  }
  literal("\"");
  if (deviceID) {
    literal(R"(,"deviceID":)");
    text(*deviceID);
  }
  literal("}");
}

void EventPageWriter::event(std::int64_t id, std::optional<std::string_view> taskID, std::string_view type,
                            std::string_view payloadText, Timestamp createdAt,
                            std::optional<std::string_view> deviceID) {
  head(id, taskID, type);
  // used_ moves only on success. If no length comes back, whatever was put into the room is not
  // counted and the fallback writes over it.
  if (auto length = platform::json::EncodedJSONValue::writeInPlace(payloadText, room(payloadText.size()))) {
    used_ += *length;
  } else {
    // A throw from here leaves the event's head in the buffer without a value, so the page cannot
    // be continued after it.
    raw(platform::json::EncodedJSONValue::fromText(payloadText).text());
  }
  tail(createdAt, deviceID);
}

void EventPageWriter::event(const RemoteEventAPIEnvelope& event) {
  head(event.id, event.taskID, event.type);
  // The envelope already holds its payload in written form, so a plain copy is enough.
  raw(event.payload.text());
  tail(event.createdAt, event.deviceID);
}

std::string EventPageWriter::finish(std::int64_t nextCursor, std::int64_t highWatermarkEventID, bool hasMore) {
  literal(R"(],"nextCursor":)");
  integer(nextCursor);
  literal(R"(,"highWatermarkEventID":)");
  integer(highWatermarkEventID);
  if (hasMore) {
    literal(R"(,"hasMore":true})");
  } else {
    literal(R"(,"hasMore":false})");
  }
  // Cuts off the spare room; without this the answer would end in unused bytes.
  out_.resize(used_);
  // The move hands over the buffer without a copy, and used_ is not reset, which is why nothing
  // may be written afterwards.
  return std::move(out_);
}

std::string writeEventPage(const EventPageAPIResponse& page) {
  std::size_t size = 0;
  for (const auto& event : page.events) {
    // A type of 10 bytes, a payload of 50, no taskID and a deviceID of 36 add 160 + 96 = 256.
    // Escapes can make a text longer than counted here, and the buffer then grows.
    size += EventPageWriter::kEventOverhead + event.type.size() + event.payload.text().size() +
            (event.taskID ? event.taskID->size() : 0) + (event.deviceID ? event.deviceID->size() : 0);
  }
  EventPageWriter writer(page.schemaVersion, size);
  for (const auto& event : page.events) writer.event(event);
  return writer.finish(page.nextCursor, page.highWatermarkEventID, page.hasMore);
}

// Unlike the envelope, the key is eventType and the payload is a JSON string holding JSON text,
// not a nested value.
RemoteEvent RemoteEvent::decode(const platform::json::ObjectReader& in) {
  return RemoteEvent{
      in.required<std::int64_t>("id"),     in.optional<std::string>("taskID"),  in.required<std::string>("eventType"),
      in.required<std::string>("payload"), in.required<Timestamp>("createdAt"), in.optional<std::string>("deviceID"),
  };
}

void RemoteEvent::encode(platform::json::ObjectWriter& out) const {
  out.field("id", id);
  out.field("taskID", taskID);
  out.field("eventType", eventType);
  out.field("payload", payload);
  out.field("createdAt", createdAt);
  out.field("deviceID", deviceID);
}

// Payloads are compared as text, not as parsed JSON, so the same members in another order count as
// different.
bool operator==(const RemoteEvent& a, const RemoteEvent& b) {
  return a.id == b.id && sameText(a.taskID, b.taskID) && sameText(a.eventType, b.eventType) &&
         sameText(a.payload, b.payload) && a.createdAt == b.createdAt && sameText(a.deviceID, b.deviceID);
}

} // namespace vorantide::server
