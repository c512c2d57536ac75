#pragma once

#include "platform/json/codec_fwd.h"
#include "platform/time/timestamp.h"

#include <string>

namespace vorantide::client {

// One dependency link of the sync snapshot, in the blocked-by direction the server stores.
struct RemoteTaskLink {
  std::string taskID;
  std::string relation; // a link type's name
  std::string linkedTaskID;
  platform::time::Timestamp createdAt;

  static RemoteTaskLink decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const RemoteTaskLink&, const RemoteTaskLink&) = default;
};

} // namespace vorantide::client
