#pragma once

#include <optional>
#include <string_view>

namespace vorantide::core {

// Direction of a dependency link from task A to task B: `blockedBy` means B must finish first.
enum class TaskLinkType { blockedBy, blocks };

// Exactly "blockedBy" or "blocks"; none otherwise.
std::optional<TaskLinkType> taskLinkTypeFromRawValue(std::string_view text);
std::string_view rawValue(TaskLinkType type);

} // namespace vorantide::core
