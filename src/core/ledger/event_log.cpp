#include "core/ledger/event_log.h"

#include "platform/fs/file_io.h"
#include "core/models/event_json.h"

namespace vorantide::core {

std::filesystem::path EventLog::dayFile(platform::time::Timestamp timestamp) const {
  return eventsDirectory / (platform::time::formatDay(timestamp) + ".jsonl");
}

EventLog::Appended EventLog::append(const Event& event) const {
  Appended appended{.file = dayFile(event.timestamp()), .line = encodeEventText(event, {.sortedKeys = true})};
  appended.line += '\n';
  std::filesystem::create_directories(eventsDirectory);
  appended.offset = platform::fs::appendToFile(appended.file, appended.line);
  return appended;
}

bool EventLog::retract(const Appended& appended) const {
  return platform::fs::truncateAppended(appended.file, appended.offset, appended.line);
}

} // namespace vorantide::core
