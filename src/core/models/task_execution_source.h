#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace vorantide::core {

// Who decided how a task is executed.
enum class TaskExecutionSource { manual, aiRecommended, aiConfirmed };

inline constexpr std::array<TaskExecutionSource, 3> allTaskExecutionSources{TaskExecutionSource::manual,
                                                                            TaskExecutionSource::aiRecommended,
                                                                            TaskExecutionSource::aiConfirmed};

// Exactly "manual", "ai_recommended" or "ai_confirmed"; none otherwise.
std::optional<TaskExecutionSource> taskExecutionSourceFromRawValue(std::string_view text);
// The command-line spellings: "manual"; "ai", "ai-recommended", "ai_recommended";
// "ai-confirmed", "ai_confirmed". Case-sensitive.
std::optional<TaskExecutionSource> taskExecutionSourceFromCLIValue(std::string_view text);
std::string_view rawValue(TaskExecutionSource source);

} // namespace vorantide::core
