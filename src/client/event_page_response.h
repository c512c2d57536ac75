#pragma once

#include "client/remote_event_envelope.h"
#include "platform/json/codec_fwd.h"

#include <cstdint>
#include <vector>

namespace vorantide::client {

// One page of GET v1/events: the events after the cursor asked for, and the cursor to ask next.
struct EventPageResponse {
  std::int64_t schemaVersion;
  std::vector<RemoteEventEnvelope> events;
  std::int64_t nextCursor;
  std::int64_t highWatermarkEventID;
  bool hasMore;

  static EventPageResponse decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const EventPageResponse&, const EventPageResponse&) = default;
};

} // namespace vorantide::client
