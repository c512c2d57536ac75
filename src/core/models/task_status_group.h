#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace vorantide::core {

// The three groups of a task list. Tasks that are done or abandoned belong to none.
enum class TaskStatusGroup { queued, running, needsYou };

inline constexpr std::array<TaskStatusGroup, 3> allTaskStatusGroups{TaskStatusGroup::queued, TaskStatusGroup::running,
                                                                    TaskStatusGroup::needsYou};

// Whether `state` (a state's raw value, compared exactly) belongs to the group.
bool matches(TaskStatusGroup group, std::string_view state);

// Selecting a group that is already selected clears the selection.
std::optional<TaskStatusGroup> toggled(TaskStatusGroup group, std::optional<TaskStatusGroup> from);

} // namespace vorantide::core
