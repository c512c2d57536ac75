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
  if (std::filesystem::create_directories(eventsDirectory)) {
    // The new directory's own entry, so that a power cut cannot take it away with its files.
    platform::fs::syncDirectory(eventsDirectory.parent_path());
  }
  // On the disk before the projection, a cache of these lines, commits it: the projection syncs
  // every commit, and a row whose line was lost would have its number given again.
  appended.offset = platform::fs::appendToFile(appended.file, appended.line, {.durable = true, .subject = "day file"});
  return appended;
}

bool EventLog::retract(const Appended& appended) const {
  return platform::fs::truncateAppended(appended.file, appended.offset, appended.line);
}

} // namespace vorantide::core
