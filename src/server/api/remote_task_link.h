#pragma once

#include "platform/json/codec_fwd.h"
#include "platform/time/timestamp.h"

#include <string>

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

} // namespace vorantide::server
