#pragma once

#include "platform/json/codec_fwd.h"

#include <string>
#include <vector>

namespace vorantide::core {

// One linked task as a dependency view shows it.
struct TaskDependencySummary {
  std::string id;
  std::string title;
  std::string state; // a TaskState raw value, kept as text

  static TaskDependencySummary decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;

  friend bool operator==(const TaskDependencySummary&, const TaskDependencySummary&) = default;
};

// The dependency view of one task.
struct TaskLinkContext {
  std::vector<TaskDependencySummary> blockedBy; // tasks this task waits for
  std::vector<TaskDependencySummary> blocks;    // tasks that wait for this one

  // True when some blocker is in any state but exactly "done" (abandoned ones still block).
  bool hasUnresolvedBlockers() const;

  static TaskLinkContext decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;

  friend bool operator==(const TaskLinkContext&, const TaskLinkContext&) = default;
};

} // namespace vorantide::core
