#include "core/services/projection_replay.h"

#include "core/ledger/file_io.h"
#include "core/models/event_json.h"
#include "core/projection/reducer.h"
#include "platform/text/unicode.h"

#include <algorithm>
#include <exception>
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

constexpr const char* kSavepoint = "SAVEPOINT replay_event";
constexpr const char* kRollbackToSavepoint = "ROLLBACK TO replay_event";
constexpr const char* kReleaseSavepoint = "RELEASE replay_event";

// Decoded events waiting to be applied in one write transaction.
class PendingEvents {
public:
  PendingEvents(Database& database, std::size_t perTransaction)
      : database_(database), perTransaction_(std::max<std::size_t>(perTransaction, 1)) {
    events_.reserve(std::min<std::size_t>(perTransaction_, 1 << 16));
  }

  void add(Event event) {
    events_.push_back(std::move(event));
    if (events_.size() >= perTransaction_) flush();
  }

  // Applies what is pending. The first event that fails is rolled back alone, the ones before it
  // are committed, and its error is rethrown.
  void flush() {
    if (events_.empty()) return;
    std::exception_ptr failure;
    database_.write([&](Connection& c) {
      for (const Event& event : events_) {
        c.execute(kSavepoint);
        try {
          Reducer::apply(event, c);
        } catch (...) {
          failure = std::current_exception();
          try {
            c.execute(kRollbackToSavepoint);
            c.execute(kReleaseSavepoint);
          } catch (...) {
            // SQLite has ended the transaction itself (a full disk, an I/O error): nothing of this
            // write can be kept, and the event's own error is the one to report.
            std::rethrow_exception(failure);
          }
          return;
        }
        c.execute(kReleaseSavepoint);
      }
    });
    events_.clear();
    if (failure) std::rethrow_exception(failure);
  }

private:
  Database& database_;
  std::size_t perTransaction_;
  std::vector<Event> events_;
};

void replayFile(const fs::path& file, PendingEvents& pending) {
  std::string text = ledger::readWholeFile(file);
  if (!platform::text::isValidUTF8(text)) {
    throw fs::filesystem_error("the event file is not UTF-8 text", file,
                               std::make_error_code(std::errc::illegal_byte_sequence));
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // Only exactly empty pieces are skipped: a line of blanks, or one ending in a carriage
    // return, is no event and fails.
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
  database.write([](Connection& c) {
    for (const char* statement : kEmptyProjection) c.execute(statement);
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
