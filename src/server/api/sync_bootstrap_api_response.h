#pragma once

#include "platform/json/codec_fwd.h"
#include "platform/time/timestamp.h"
#include "server/api/remote_task.h"
#include "server/api/remote_task_link.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vorantide::server {

// The sync snapshot: every task and link, and the newest event id a device follows the feed from.
struct SyncBootstrapAPIResponse {
  std::int64_t schemaVersion;
  std::string serverID;
  std::string deviceID; // upper-case UUID text
  std::int64_t highWatermarkEventID;
  platform::time::Timestamp serverTime;
  std::vector<RemoteTask> tasks;
  std::vector<RemoteTaskLink> taskLinks;

  static SyncBootstrapAPIResponse decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const SyncBootstrapAPIResponse& a, const SyncBootstrapAPIResponse& b);
};

} // namespace vorantide::server
