#include "core/services/projection_replay.h"

#include "platform/fs/file_io.h"
#include "core/models/event_json.h"
#include "core/projection/reducer.h"
#include "platform/text/unicode.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vorantide::core {

namespace {

namespace fs = std::filesystem;
using platform::sqlite::Connection;

constexpr const char* kEmptyProjection[] = {
    "DELETE FROM work_logs",
    "DELETE FROM task_links",
    "DELETE FROM tasks",
    "DELETE FROM confirmations",
};

// Decoded events waiting to be applied in one write transaction.
class PendingEvents {
public:
  PendingEvents(Database& database, std::size_t perTransaction)
      : database_(database), perTransaction_(std::max<std::size_t>(perTransaction, 1)) {
  }

  void add(Event event) {
    events_.push_back(std::move(event));
    if (events_.size() >= perTransaction_) flush();
  }

  // Applies what is pending in one write. When an event fails, that write is rolled back whole
  // (with whatever part of the failing event had gone in) and the events before it are applied
  // again in a new write, so that exactly they are committed; then the event's error is
  // rethrown. A broken ledger is rare, so the common path pays nothing for it.
  void flush() {
    if (events_.empty()) return;
    std::vector<Event> events = std::move(events_);
    events_.clear();
    std::optional<std::size_t> failedAt;
    std::exception_ptr failure;
    try {
      database_.write([&](Connection& db) {
        for (std::size_t i = 0; i < events.size(); ++i) {
          try {
            Reducer::apply(events[i], db);
          } catch (...) {
            failedAt = i;
            failure = std::current_exception();
            throw;
          }
        }
      });
    } catch (...) {
      if (!failedAt) throw; // the commit itself failed: nothing of this write was kept
      if (*failedAt > 0) {
        database_.write([&](Connection& db) {
          for (std::size_t i = 0; i < *failedAt; ++i) Reducer::apply(events[i], db);
        });
      }
      std::rethrow_exception(failure);
    }
  }

private:
  Database& database_;
  std::size_t perTransaction_;
  std::vector<Event> events_;
};

void replayFile(const fs::path& file, PendingEvents& pending) {
  std::string text = platform::fs::readWholeFile(file);
  if (!platform::text::isValidUTF8(text)) {
    throw fs::filesystem_error("the event file is not UTF-8 text", file,
                               std::make_error_code(std::errc::illegal_byte_sequence));
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // Only exactly empty lines are skipped. A line of blanks holds no JSON and fails; a line
    // ending in a carriage return still decodes, since JSON allows white space after the value.
    if (line.empty()) continue;
    pending.add(decodeEvent(line));
  }
}

} // namespace

std::vector<fs::path> ProjectionReplay::dayFiles(const fs::path& eventsDirectory) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(eventsDirectory)) {
    if (entry.path().extension() == ".jsonl") files.push_back(entry.path());
  }
  // Day files are named by their date, so name order is date order.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return files;
}

void ProjectionReplay::rebuild(Database& database, const fs::path& eventsDirectory, std::size_t eventsPerTransaction) {
  database.write([](Connection& db) {
    for (const char* statement : kEmptyProjection) db.execute(statement);
  });

  PendingEvents pending(database, eventsPerTransaction);
  try {
    for (const auto& file : dayFiles(eventsDirectory)) replayFile(file, pending);
  } catch (...) {
    // The lines before the failing one still go in. Should one of them fail to apply, its error
    // is the earlier one and replaces this.
    pending.flush();
    throw;
  }
  pending.flush();
}

} // namespace vorantide::core
