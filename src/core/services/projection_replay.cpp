#include "core/services/projection_replay.h"

#include "core/ledger/day_files.h"
#include "core/models/event_json.h"
#include "core/projection/reducer.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

// Applies the events of one write transaction. When an event fails, that write is rolled back
// whole (with whatever part of the failing event had gone in) and the events before it are
// applied again in a new write, so that exactly they are committed; then the event's error is
// rethrown. A broken ledger is rare, so the common path pays nothing for it.
void applyBatch(Database& database, const std::vector<Event>& events) {
  if (events.empty()) return;
  std::optional<std::size_t> failedAt;
  std::exception_ptr failure;
  try {
    database.write([&](Connection& db) {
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
      database.write([&](Connection& db) {
        for (std::size_t i = 0; i < *failedAt; ++i) Reducer::apply(events[i], db);
      });
    }
    std::rethrow_exception(failure);
  }
}

// The events of one write transaction, in ledger order. The last batch may carry the error that
// ended reading: it comes after the batch's events, as the line that failed came after theirs.
struct Batch {
  std::vector<Event> events;
  std::exception_ptr failure;
  bool last = false;
};

// Reads and decodes the day files on a thread of its own, a batch ahead of the transactions
// that apply them, so that parsing overlaps SQLite's work. Batches end exactly where they would
// if one thread did both, so the transactions, and what a failure leaves, stay the same.
class Decoder {
public:
  Decoder(fs::path eventsDirectory, std::size_t perTransaction)
      : eventsDirectory_(std::move(eventsDirectory)), perTransaction_(perTransaction), thread_([this] { run(); }) {}

  ~Decoder() {
    {
      std::lock_guard guard(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The next batch, waiting for it while it is being decoded.
  Batch next() {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [&] { return !ready_.empty(); });
    Batch batch = std::move(ready_.front());
    ready_.pop_front();
    changed_.notify_all();
    return batch;
  }

private:
  // Batches decoded and not yet taken: one is enough to keep both threads busy.
  static constexpr std::size_t kAhead = 1;
  struct Stopped {};

  void run() noexcept {
    Batch batch;
    try {
      for (const auto& file : listDayFiles(eventsDirectory_)) {
        std::unique_ptr<const DayFileText> day = readDayFile(file);
        // A line of blanks holds no JSON and fails; only empty lines are skipped.
        for (std::string_view line : day->lines) {
          batch.events.push_back(decodeEvent(line));
          if (batch.events.size() >= perTransaction_) hand(std::exchange(batch, Batch{}));
        }
      }
      batch.last = true;
      hand(std::move(batch));
    } catch (const Stopped&) {
      // The applying side has stopped taking batches.
    } catch (...) {
      batch.failure = std::current_exception();
      batch.last = true;
      try {
        hand(std::move(batch));
      } catch (...) {}
    }
  }

  void hand(Batch batch) {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [&] { return stopped_ || ready_.size() < kAhead; });
    if (stopped_) throw Stopped{};
    ready_.push_back(std::move(batch));
    changed_.notify_all();
  }

  fs::path eventsDirectory_;
  std::size_t perTransaction_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Batch> ready_;
  bool stopped_ = false;
  std::thread thread_; // last: starts once everything it uses exists
};

} // namespace

void ProjectionReplay::rebuild(Database& database, const fs::path& eventsDirectory, std::size_t eventsPerTransaction) {
  database.write([](Connection& db) {
    for (const char* statement : kEmptyProjection) db.execute(statement);
  });

  Decoder decoder(eventsDirectory, std::max<std::size_t>(eventsPerTransaction, 1));
  for (;;) {
    Batch batch = decoder.next();
    // The lines before a failing one still go in. Should one of them fail to apply, its error is
    // the earlier one and replaces the line's.
    applyBatch(database, batch.events);
    if (batch.failure) std::rethrow_exception(batch.failure);
    if (batch.last) return;
  }
}

} // namespace vorantide::core
