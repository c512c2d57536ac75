/*
 * Sorts raw state names into the three list groups and works out the selection that follows when a
 * group is picked.
 */
#include "core/models/task_status_group.h"

#include <algorithm>
#include <initializer_list>

namespace vorantide::core {

bool matches(TaskStatusGroup group, std::string_view state) {
  auto in = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), state) != names.end();
  };
  switch (group) {
  case TaskStatusGroup::queued: return in({"captured", "queued", "eligible", "paused", "reopened"});
  case TaskStatusGroup::running: return in({"running", "continuing"});
  case TaskStatusGroup::needsYou: return in({"waitingForConfirmation", "blocked", "prReady", "rejected"});
  }
  // The names "done" and "abandoned" stand in no list above, so they yield false for every group,
  // as does an unknown name.
  return false;
}

std::optional<TaskStatusGroup> toggled(TaskStatusGroup group, std::optional<TaskStatusGroup> from) {
  // An empty `from` equals no group, so picking one with nothing selected selects it.
  if (from == group) return std::nullopt;
  return group;
}

} // namespace vorantide::core
