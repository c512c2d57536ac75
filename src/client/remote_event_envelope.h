#pragma once

#include "platform/json/codec_fwd.h"
#include "platform/json/json_value.h"
#include "platform/time/timestamp.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vorantide::client {

// One event of the event feed; the payload is the event's JSON form as the server stored it.
struct RemoteEventEnvelope {
  std::int64_t id;
  std::optional<std::string> taskID;
  std::string type;                  // the event's snake-case name
  platform::json::JSONValue payload; // required, but may be null
  platform::time::Timestamp createdAt;
  std::optional<std::string> deviceID;

  static RemoteEventEnvelope decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const RemoteEventEnvelope&, const RemoteEventEnvelope&) = default;
};

} // namespace vorantide::client
