#include "core/models/task_id.h"

#include <cstdio>

namespace vorantide::core {

TaskIDError::TaskIDError(Kind kind, std::string text)
    : kind_(kind), text_(std::move(text)), message_("Invalid task ID: \"" + text_ + "\"") {}

bool TaskID::isValid(std::string_view text) {
  // Written out by hand: a regular expression's "$" would also accept a trailing line feed, and
  // "\d" under Unicode rules digits of other scripts.
  if (text.size() != 7 || text.substr(0, 3) != "VT-") return false;
  for (char c : text.substr(3)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

TaskID::TaskID(std::string rawValue) : rawValue_(std::move(rawValue)) {
  if (!isValid(rawValue_)) throw TaskIDError::invalidFormat(std::move(rawValue_));
}

TaskID TaskID::generate(std::int64_t nextSeq) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%04lld", static_cast<long long>(nextSeq));
  std::string text = std::string("VT-") + digits;
  if (nextSeq < 0 || nextSeq > 9999) throw TaskIDError::invalidFormat(std::move(text));
  return TaskID(std::move(text));
}

} // namespace vorantide::core
