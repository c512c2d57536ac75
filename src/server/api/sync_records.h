#pragma once

// The wire records of the sync snapshot (routes/sync_routes.h). A device takes the snapshot once,
// then follows the event feed (task_records.h) from its high watermark.

#include "platform/json/codec_fwd.h"
#include "platform/time/timestamp.h"
#include "server/api/task_records.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vorantide::server {

// One dependency link of the sync snapshot, as stored (the server keeps only "blockedBy").
struct RemoteTaskLink {
  std::string taskID;
  std::string relation;
  std::string linkedTaskID;
  platform::time::Timestamp createdAt;

  static RemoteTaskLink decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const RemoteTaskLink& a, const RemoteTaskLink& b);
};

// Answer of GET v1/sync/bootstrap: every task and link, and the newest event id a device follows
// the feed from.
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
