#include "server/api/task_records.h"

#include "platform/json/codec.h"
#include "server/api/wire_equality.h"

#include <charconv>

namespace vorantide::server {

using platform::time::Timestamp;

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

bool operator==(const RemoteTask& a, const RemoteTask& b) {
  return sameText(a.id, b.id) && sameText(a.title, b.title) && sameText(a.body, b.body) &&
         sameText(a.originalBody, b.originalBody) && sameText(a.state, b.state) && sameText(a.priority, b.priority) &&
         sameText(a.project, b.project) && sameText(a.source, b.source) && sameText(a.taskType, b.taskType) &&
         a.isAutoExecutable == b.isAutoExecutable && sameText(a.executionSource, b.executionSource) &&
         sameText(a.creator, b.creator) && sameText(a.assignee, b.assignee) && a.createdAt == b.createdAt &&
         a.updatedAt == b.updatedAt && a.doneAt == b.doneAt;
}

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

void RemoteEventAPIEnvelope::encode(platform::json::ObjectWriter& out) const {
  out.field("id", id);
  out.field("taskID", taskID);
  out.field("type", type);
  out.field("payload", payload);
  out.field("createdAt", createdAt);
  out.field("deviceID", deviceID);
}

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

void appendInteger(std::string& out, std::int64_t value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// The member's key, with the comma that separates it from the one before.
void appendKey(std::string& out, std::string_view key) {
  out += ',';
  platform::json::appendJSONString(out, key);
  out += ':';
}

} // namespace

// Keys and order as in encode() of this record and of RemoteEventAPIEnvelope.
std::string writeEventPage(const EventPageAPIResponse& page) {
  using platform::json::appendJSONString;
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
    if (event.taskID) {
      appendKey(out, "taskID");
      appendJSONString(out, *event.taskID);
    }
    appendKey(out, "type");
    appendJSONString(out, event.type);
    appendKey(out, "payload");
    out += event.payload.text();
    appendKey(out, "createdAt");
    // The date's text needs no escape.
    out += '"';
    platform::time::appendISO8601(out, event.createdAt);
    out += '"';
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

bool operator==(const RemoteEvent& a, const RemoteEvent& b) {
  return a.id == b.id && sameText(a.taskID, b.taskID) && sameText(a.eventType, b.eventType) &&
         sameText(a.payload, b.payload) && a.createdAt == b.createdAt && sameText(a.deviceID, b.deviceID);
}

} // namespace vorantide::server
