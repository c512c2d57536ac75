/*
 * Converts numbers and text to priorities and gives a priority its label and colour mark. Both
 * parsers return an empty optional for input they don't know, which leaves the caller to choose
 * between an error and a default.
 */
#include "core/models/priority.h"

#include "platform/text/unicode.h"

#include <string>

namespace vorantide::core {

std::optional<Priority> priorityFromRawValue(std::int64_t value) {
  // Checked on the full 64-bit value before the cast: the enum is one byte wide, so 256 cast
  // unchecked would turn into p0.
  if (value < 0 || value > 3) return std::nullopt;
  return static_cast<Priority>(value);
}

std::optional<Priority> priorityFromString(std::string_view text) {
  std::string lower = platform::text::lowercased(text);
  if (lower == "p0" || lower == "0") return Priority::p0;
  if (lower == "p1" || lower == "1") return Priority::p1;
  if (lower == "p2" || lower == "2") return Priority::p2;
  if (lower == "p3" || lower == "3") return Priority::p3;
  return std::nullopt;
}

std::string_view displayName(Priority priority) {
  switch (priority) {
  case Priority::p0: return "P0";
  case Priority::p1: return "P1";
  case Priority::p2: return "P2";
  case Priority::p3: return "P3";
  }
  // Reached only by a value cast from outside the enumerators; it is shown like p2, as in emoji().
  return "P2";
}

std::string_view emoji(Priority priority) {
  switch (priority) {
  case Priority::p0:
  case Priority::p1: return "\U0001F534"; // large red circle
  case Priority::p2: return "\U0001F7E1"; // large yellow circle
  case Priority::p3: return "\U0001F535"; // large blue circle
  }
  return "\U0001F7E1";
}

} // namespace vorantide::core
