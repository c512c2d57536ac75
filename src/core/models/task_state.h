#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorantide::core {

// Stored and sent as the case name (rawValue).
enum class TaskState : std::uint8_t {
  captured,
  queued,
  eligible,
  running,
  waitingForConfirmation,
  continuing,
  prReady,
  done,
  blocked,
  paused,
  rejected,
  reopened,
  abandoned,
};

inline constexpr std::array<TaskState, 13> allTaskStates{
    TaskState::captured,
    TaskState::queued,
    TaskState::eligible,
    TaskState::running,
    TaskState::waitingForConfirmation,
    TaskState::continuing,
    TaskState::prReady,
    TaskState::done,
    TaskState::blocked,
    TaskState::paused,
    TaskState::rejected,
    TaskState::reopened,
    TaskState::abandoned,
};
inline constexpr std::array<TaskState, 8> progressionStates{
    TaskState::captured,
    TaskState::queued,
    TaskState::eligible,
    TaskState::running,
    TaskState::waitingForConfirmation,
    TaskState::continuing,
    TaskState::prReady,
    TaskState::done,
};
inline constexpr std::array<TaskState, 5> sideStates{
    TaskState::blocked, TaskState::paused, TaskState::rejected, TaskState::reopened, TaskState::abandoned,
};

// Exact, case-sensitive case name; none otherwise.
std::optional<TaskState> taskStateFromRawValue(std::string_view text);
std::string_view rawValue(TaskState state);
std::string_view displayName(TaskState state);

// Whether a task in `from` may move to `to`. Only answers; changes nothing.
bool canTransition(TaskState from, TaskState to);

} // namespace vorantide::core
