#pragma once

#include "platform/json/codec_fwd.h"
#include "server/api/remote_event_api_envelope.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vorantide::server {

// One page of the event feed, ascending by id; nextCursor is the "after" of the next request.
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

} // namespace vorantide::server
