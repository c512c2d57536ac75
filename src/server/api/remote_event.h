#pragma once

#include "platform/json/codec_fwd.h"
#include "platform/time/timestamp.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vorantide::server {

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
