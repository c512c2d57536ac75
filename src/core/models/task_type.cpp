/*
 * Converts task types to and from their raw names, and infers a type from free text by looking for
 * keywords.
 */
#include "core/models/task_type.h"

#include "platform/text/unicode.h"

#include <array>
#include <string>

namespace vorantide::core {

std::optional<TaskType> taskTypeFromRawValue(std::string_view text) {
  if (text == "task") return TaskType::task;
  if (text == "bug") return TaskType::bug;
  return std::nullopt;
}

std::string_view rawValue(TaskType type) { return type == TaskType::bug ? "bug" : "task"; }

TaskType inferTaskType(std::string_view title, std::string_view body) {
  // Plain substring search on purpose: "prefix" counts as a fix and "errors" as an error.
  static constexpr std::array<std::string_view, 10> keywords{"bug",    "报错", "崩溃", "error", "fix",
                                                             "有问题", "修复", "排查", "异常",  "失败"};
  std::string text;
  text.reserve(title.size() + 1 + body.size());
  // The space keeps a keyword from forming across the join: a title ending in "bu" and a body
  // starting with "g" give "bu g", which does not match.
  text.append(title).append(" ").append(body);
  // The Latin keywords are lower case, so "Fix" is found only after this step.
  std::string lower = platform::text::lowercased(text);
  for (auto keyword : keywords) {
    if (lower.find(keyword) != std::string::npos) return TaskType::bug;
  }
  return TaskType::task;
}

} // namespace vorantide::core
