#pragma once

// The wire records of the task routes and the event feed (routes/task_routes.h), in the order of
// the routes. Every task route answers a RemoteTask; the event feed answers an EventPageAPIResponse.

#include "platform/json/codec_fwd.h"
#include "platform/json/encoded_json_value.h"
#include "platform/json/json_value.h"
#include "platform/time/timestamp.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorantide::server {

// One task as the API shows it. Values travel as stored: the priority stays its decimal text
// ("2", a JSON string), state, type and execution source stay their stored names.
struct RemoteTask {
  std::string id;
  std::string title;
  std::string body;
  std::string originalBody;
  std::string state;
  std::string priority;
  std::string project;
  std::string source;
  std::string taskType;
  bool isAutoExecutable;
  std::optional<std::string> executionSource;
  std::optional<std::string> creator;
  std::optional<std::string> assignee;
  platform::time::Timestamp createdAt;
  platform::time::Timestamp updatedAt;
  std::optional<platform::time::Timestamp> doneAt;

  static RemoteTask decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const RemoteTask& a, const RemoteTask& b);
};

// Body of POST v1/tasks. The route fills in what is left out; the record keeps it absent.
// The priority is decimal text: a JSON number there does not decode.
struct CreateTaskRequest {
  std::string title;
  std::string body;
  std::optional<std::string> originalBody;
  std::string source;
  std::optional<std::string> project;
  std::optional<std::string> taskType;
  std::optional<std::string> priority;
  std::optional<bool> isAutoExecutable;
  std::optional<std::string> executionSource;
  std::optional<std::string> creator;
  std::optional<std::string> assignee;

  static CreateTaskRequest decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
};

// Body of PATCH v1/tasks/:id; a field left out is not changed. The priority is decimal text.
struct UpdateTaskRequest {
  std::optional<std::string> body;
  std::optional<std::string> project;
  std::optional<std::string> priority;
  std::optional<std::string> creator;
  std::optional<std::string> assignee;
  std::optional<bool> isAutoExecutable;

  static UpdateTaskRequest decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
};

// Body of POST v1/tasks/:id/state; the state name is checked by the route, not here.
struct StateUpdateRequest {
  std::string state;
  std::optional<std::string> reason;

  static StateUpdateRequest decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
};

// Body of POST v1/tasks/:id/submit: a plan awaiting confirmation. An empty list of changes is a
// value; a missing one does not decode.
struct SubmitRequest {
  std::string plan;
  std::vector<std::string> changes;

  static SubmitRequest decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
};

// Body of POST v1/tasks/:id/done.
struct DoneRequest {
  std::string outcome;

  static DoneRequest decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
};

// Body of POST v1/tasks/:id/links; relation and id are checked by the route, not here.
struct LinkRequest {
  std::string relation;
  std::string linkedTaskID;

  static LinkRequest decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
};

// One event of the event feed. The payload is the event's JSON form as a value, so a client
// receives nested JSON rather than a string holding JSON; it is written even when null. The value
// is held as its written text: a page is read and sent without building a tree per payload.
struct RemoteEventAPIEnvelope {
  std::int64_t id;
  std::optional<std::string> taskID;
  std::string type;
  platform::json::EncodedJSONValue payload;
  platform::time::Timestamp createdAt;
  std::optional<std::string> deviceID; // upper-case UUID text

  static RemoteEventAPIEnvelope decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const RemoteEventAPIEnvelope& a, const RemoteEventAPIEnvelope& b);
};

// Answer of GET v1/events: one page of the event feed, ascending by id; nextCursor is the
// "after" of the next request.
struct EventPageAPIResponse {
  std::int64_t schemaVersion;
  std::vector<RemoteEventAPIEnvelope> events;
  std::int64_t nextCursor;
  std::int64_t highWatermarkEventID;
  bool hasMore;

  static EventPageAPIResponse decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const EventPageAPIResponse& a, const EventPageAPIResponse& b) = default;
};

// The page as compact JSON, byte for byte what platform::json::encode(page) writes, streamed
// with each payload's written text copied in rather than built into a tree and written again.
std::string writeEventPage(const EventPageAPIResponse& page);

// Writes an EventPageAPIResponse as writeEventPage does, one event at a time from its parts, so
// that a page is written as its rows are read, into one buffer for the whole answer, without a
// record per event. For a payload given as stored JSON text, the text is re-written only as far
// as the answer's form needs (key order, numbers, escapes); most texts the database renders are
// copied with their members put in order.
class EventPageWriter {
public:
  // `expectedSize`: the answer's length as far as it can be told beforehand; the buffer grows
  // past it when needed.
  EventPageWriter(std::int64_t schemaVersion, std::size_t expectedSize);

  // Throws what platform::json::EncodedJSONValue::fromText throws for a payload text that is not
  // JSON.
  void event(std::int64_t id, std::optional<std::string_view> taskID, std::string_view type,
             std::string_view payloadText, platform::time::Timestamp createdAt,
             std::optional<std::string_view> deviceID);
  void event(const RemoteEventAPIEnvelope& event);

  // The whole answer; the writer is spent.
  std::string finish(std::int64_t nextCursor, std::int64_t highWatermarkEventID, bool hasMore);

  // The bytes an event adds besides its texts, for `expectedSize`.
  static constexpr std::size_t kEventOverhead = 160;

private:
  void head(std::int64_t id, std::optional<std::string_view> taskID, std::string_view type);
  void tail(platform::time::Timestamp createdAt, std::optional<std::string_view> deviceID);
  char* room(std::size_t n) {
    if (out_.size() - used_ < n) grow(n);
    return out_.data() + used_;
  }
  void grow(std::size_t n);
  void raw(std::string_view bytes);
  // A literal's length is known here, so its copy needs no call.
  template <std::size_t N>
  void literal(const char (&bytes)[N]) {
    std::memcpy(room(N - 1), bytes, N - 1);
    used_ += N - 1;
  }
  void integer(std::int64_t value);
  void text(std::string_view value);

  std::string out_; // its size is the room; used_ bytes of it are written
  std::size_t used_ = 0;
  bool first_ = true;
  // Events of a page often share their second: its text is made once.
  std::int64_t lastSecond_ = 0;
  std::array<char, 20> lastTime_{};
  bool haveTime_ = false;
  std::string scratch_;
};

// One stored event with its payload as the JSON text the database rendered. The event feed
// sends RemoteEventAPIEnvelope instead, whose payload is a parsed value.
struct RemoteEvent {
  std::int64_t id;
  std::optional<std::string> taskID;
  std::string eventType;
  std::string payload;
  platform::time::Timestamp createdAt;
  std::optional<std::string> deviceID; // upper-case UUID text

  static RemoteEvent decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const RemoteEvent& a, const RemoteEvent& b);
};

} // namespace vorantide::server
