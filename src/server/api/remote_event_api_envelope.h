#pragma once

#include "platform/json/codec_fwd.h"
#include "platform/json/encoded_json_value.h"
#include "platform/time/timestamp.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vorantide::server {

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

} // namespace vorantide::server
