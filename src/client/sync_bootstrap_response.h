#pragma once

#include "client/remote_task.h"
#include "client/remote_task_link.h"
#include "platform/json/codec_fwd.h"
#include "platform/time/timestamp.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vorantide::client {

// The answer of GET v1/sync/bootstrap: every task and link, and the newest event id from which
// to follow the event feed.
struct SyncBootstrapResponse {
  std::int64_t schemaVersion; // taken as it comes
  std::string serverID;
  std::string deviceID;
  std::int64_t highWatermarkEventID;
  platform::time::Timestamp serverTime;
  std::vector<RemoteTask> tasks;
  std::vector<RemoteTaskLink> taskLinks;

  static SyncBootstrapResponse decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const SyncBootstrapResponse&, const SyncBootstrapResponse&) = default;
};

} // namespace vorantide::client
