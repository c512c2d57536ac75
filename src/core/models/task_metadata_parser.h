#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorantide::core {

// Reads a task's creator and assignee out of its own text ("creator: Alice", "处理人：李四",
// "assigned to Bob", "@carol" at the start of a line, ...).
struct TaskMetadataParser {
  // Each tries its five patterns in order; the first pattern whose first match has a non-blank
  // value wins, wherever in the text it stands. None when no pattern gives a value.
  static std::optional<std::string> parseCreator(std::string_view text);
  static std::optional<std::string> parseAssignee(std::string_view text);
};

} // namespace vorantide::core
