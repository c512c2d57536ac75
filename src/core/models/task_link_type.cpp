/*
 * Maps the two link directions to and from their case-sensitive raw texts; an unknown text gives
 * no value rather than a default direction.
 */
#include "core/models/task_link_type.h"

namespace vorantide::core {

std::optional<TaskLinkType> taskLinkTypeFromRawValue(std::string_view text) {
  if (text == "blockedBy") return TaskLinkType::blockedBy;
  if (text == "blocks") return TaskLinkType::blocks;
  return std::nullopt;
}

std::string_view rawValue(TaskLinkType type) { return type == TaskLinkType::blocks ? "blocks" : "blockedBy"; }

} // namespace vorantide::core
