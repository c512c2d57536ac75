/*
 * The constructor installs a log sink that appends to a vector, the destructor resets it, and one
 * mutex guards the vector between the sink and the readers.
 */
#pragma once

// Collects every log line written while it lives, for a test to look through afterwards.

#include "platform/log/logger.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vorantide::testing {

class LogLines {
public:
  LogLines() {
    platform::log::setSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      // Makes an owned copy, since a string_view does not keep its characters alive.
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { platform::log::resetSink(); }
  // The sink captures this object's address, so the object must stay in place.
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // Matches case-sensitive substrings, oldest line first; an empty text matches every line.
  std::vector<std::string> containing(std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

} // namespace vorantide::testing
