#pragma once

#include "platform/time/timestamp.h"

#include <optional>
#include <string>

namespace vorantide::core {

// What an agent session reports about itself at one moment.
struct SessionStatus {
  std::string sessionID;
  std::string state; // as the backend names it; the stub uses "idle" and "running"
  std::optional<std::string> lastOutput = std::nullopt;
  platform::time::Timestamp timestamp{}; // when the status was taken

  bool operator==(const SessionStatus&) const = default;
};

} // namespace vorantide::core
