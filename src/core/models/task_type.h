#pragma once

#include <optional>
#include <string_view>

namespace vorantide::core {

enum class TaskType { task, bug };

// Exactly "task" or "bug"; none otherwise.
std::optional<TaskType> taskTypeFromRawValue(std::string_view text);
std::string_view rawValue(TaskType type);

// `bug` when the lower-cased "<title> <body>" contains one of the bug keywords, else `task`.
TaskType inferTaskType(std::string_view title, std::string_view body);

} // namespace vorantide::core
