/*
 * Keeps the names of the task states in one table and the rules for moving between states in one
 * switch. Parsing searches the table by raw name, and both name lookups index it by the state's
 * number. canTransition() only answers yes or no and changes nothing.
 */
#include "core/models/task_state.h"

namespace vorantide::core {
namespace {

struct Names {
  std::string_view raw;
  std::string_view display;
};

// A row's position is the number of its TaskState enumerator, so a state inserted or moved there
// needs the same change here, or names shift to a neighbouring state.
constexpr std::array<Names, 13> kNames{{
    {"captured", "Captured"},
    {"queued", "Queued"},
    {"eligible", "Eligible"},
    {"running", "Running"},
    {"waitingForConfirmation", "Waiting"},
    {"continuing", "Continuing"},
    {"prReady", "PR Ready"},
    {"done", "Done"},
    {"blocked", "Blocked"},
    {"paused", "Paused"},
    {"rejected", "Rejected"},
    {"reopened", "Reopened"},
    {"abandoned", "Abandoned"},
}};

} // namespace

std::optional<TaskState> taskStateFromRawValue(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i].raw == text) return static_cast<TaskState>(i);
  }
  return std::nullopt;
}

// at() throws std::out_of_range for a number past the last row instead of reading beyond the
// table.
std::string_view rawValue(TaskState state) { return kNames.at(static_cast<std::size_t>(state)).raw; }

std::string_view displayName(TaskState state) { return kNames.at(static_cast<std::size_t>(state)).display; }

bool canTransition(TaskState from, TaskState to) {
  using enum TaskState;
  // Switches on the target and lists the states it may be entered from: done accepts captured and
  // prReady, so running to done is refused.
  switch (to) {
  case captured: return from == running;
  case queued: return from == captured || from == rejected || from == reopened;
  case eligible: return from == queued || from == blocked || from == paused;
  case running: return from == eligible || from == waitingForConfirmation;
  case waitingForConfirmation: return from == running || from == done;
  case continuing: return from == waitingForConfirmation;
  case prReady: return from == continuing;
  case done: return from == captured || from == prReady;
  case reopened: return from == done;
  case blocked:
  case paused:
  case rejected:
  // These four may be entered from any state, even from themselves.
  case abandoned: return true;
  }
  return false;
}

} // namespace vorantide::core
