#include "core/ledger/event_log.h"

#include "core/ledger/file_io.h"
#include "core/models/event_json.h"

namespace vorantide::core {

std::filesystem::path EventLog::dayFile(platform::time::Timestamp timestamp) const {
  return eventsDirectory / (platform::time::formatDay(timestamp) + ".jsonl");
}

void EventLog::append(const Event& event) const {
  std::string line = encodeEventText(event, {.sortedKeys = true});
  line += '\n';
  std::filesystem::create_directories(eventsDirectory);
  ledger::appendToFile(dayFile(event.timestamp()), line);
}

} // namespace vorantide::core
