#include "core/services/projection_replay.h"

#include "core/ledger/day_files.h"
#include "core/models/event_json.h"
#include "core/projection/reducer.h"
#include "platform/json/decoding_error.h"
#include "platform/sqlite/database_error.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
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

// Someone else moved the projection's position while this replay was reading ahead: what it
// read may already be applied. Thrown from inside the write, so nothing of it is kept.
struct PositionMoved {};

// Where a line is, for the errors it causes.
struct LineOrigin {
  fs::path file;
  std::size_t number = 0; // 1-based, counting every line of the file
};

// The line's error, its text ending in the line's place; kinds other than the decoder's and the
// projection's pass unchanged.
std::exception_ptr located(std::exception_ptr error, const LineOrigin& origin) {
  const std::string where = "line " + std::to_string(origin.number) + " of " + origin.file.string();
  try {
    std::rethrow_exception(error);
  } catch (const platform::json::DecodingError& e) {
    return std::make_exception_ptr(e.within(where));
  } catch (const platform::sqlite::DatabaseError& e) {
    return std::make_exception_ptr(
        platform::sqlite::DatabaseError(e.kind(), e.code(), e.message() + " (" + where + ")"));
  } catch (...) {
    return error;
  }
}

// One step of a walk through the day files: a line (none for an empty one, or on entering a
// file) and the position just after it.
struct Step {
  std::optional<std::string_view> line;
  LedgerPosition end;
  LineOrigin origin;
};

// Walks the lines from `from` on, in file-name order and line order, up to `until` when given.
// Lines are split as core/ledger/day_files.h splits them; a day file is read whole and must be
// valid UTF-8 throughout (readDayFile).
template <class Visit>
void walkLines(const fs::path& eventsDirectory, const LedgerPosition& from, const std::optional<LedgerPosition>& until,
               Visit&& visit) {
  for (const fs::path& path : listDayFiles(eventsDirectory)) {
    const std::string name = path.filename().string();
    if (name < from.file) continue;
    if (until && name > until->file) break;
    const std::uintmax_t start = name == from.file ? from.offset : 0;
    if (start > 0 && !(until && name == until->file)) {
      // The common case of a catch-up: nothing new in the position's own file.
      std::error_code error;
      std::uintmax_t size = fs::file_size(path, error);
      if (!error && size <= start) continue;
    }
    std::unique_ptr<const DayFileText> day = readDayFile(path);
    const std::string_view text(day->text);
    const std::size_t limit =
        until && name == until->file ? std::min<std::size_t>(until->offset, text.size()) : text.size();
    std::size_t at = std::min<std::size_t>(start, text.size());
    std::size_t number = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + at, '\n'));
    visit(Step{std::nullopt, LedgerPosition{name, at}, LineOrigin{path, number}});
    while (at < limit) {
      std::size_t feed = text.find('\n', at);
      bool terminated = feed != std::string_view::npos && feed < limit;
      std::size_t end = terminated ? feed + 1 : limit;
      std::string_view line = text.substr(at, (terminated ? feed : limit) - at);
      if (terminated && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      visit(
          Step{line.empty() ? std::nullopt : std::optional(line), LedgerPosition{name, end}, LineOrigin{path, number}});
      ++number;
      at = end;
    }
  }
}

// The events of one write transaction, in ledger order, with the position before them and after
// them (after any empty lines too). The last batch may carry the error that ended reading: it
// comes after the batch's events, as the line that failed came after theirs.
struct Batch {
  LedgerPosition start;
  LedgerPosition end;
  std::vector<Event> events;
  std::vector<LedgerPosition> ends;
  std::vector<LineOrigin> origins;
  std::exception_ptr failure;
  bool last = false;
};

void requirePosition(Connection& db, const LedgerPosition& expected) {
  if (readLedgerPosition(db) != expected) throw PositionMoved{};
}

// Applies the events of one write transaction and moves the position past them. When an event
// fails, that write is rolled back whole (with whatever part of the failing event had gone in)
// and the events before it are applied again in a new write, so that exactly they are committed;
// then the event's error is rethrown. A broken ledger is rare, so the common path pays nothing
// for it.
void applyBatch(Database& database, const Batch& batch) {
  if (batch.events.empty() && batch.end == batch.start) return;
  std::optional<std::size_t> failedAt;
  std::exception_ptr failure;
  try {
    database.write([&](Connection& db) {
      requirePosition(db, batch.start);
      for (std::size_t i = 0; i < batch.events.size(); ++i) {
        try {
          Reducer::apply(batch.events[i], db);
        } catch (...) {
          failedAt = i;
          failure = located(std::current_exception(), batch.origins[i]);
          throw;
        }
      }
      writeLedgerPosition(db, batch.end);
    });
  } catch (const PositionMoved&) {
    throw;
  } catch (...) {
    if (!failedAt) throw; // the commit itself failed: nothing of this write was kept
    if (*failedAt > 0) {
      database.write([&](Connection& db) {
        requirePosition(db, batch.start);
        for (std::size_t i = 0; i < *failedAt; ++i) Reducer::apply(batch.events[i], db);
        writeLedgerPosition(db, batch.ends[*failedAt - 1]);
      });
    }
    std::rethrow_exception(failure);
  }
}

// Reads and decodes the day files on a thread of its own, a batch ahead of the transactions
// that apply them, so that parsing overlaps SQLite's work. Batches end exactly where they would
// if one thread did both, so the transactions, and what a failure leaves, stay the same.
class Decoder {
public:
  Decoder(fs::path eventsDirectory, LedgerPosition start, std::size_t perTransaction)
      : eventsDirectory_(std::move(eventsDirectory)), start_(std::move(start)), perTransaction_(perTransaction),
        thread_([this] { run(); }) {}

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
  struct LineFailed {
    std::exception_ptr error;
  };

  void run() noexcept {
    Batch batch{.start = start_, .end = start_};
    try {
      walkLines(eventsDirectory_, start_, std::nullopt, [&](const Step& step) {
        if (step.line) {
          // A line of blanks holds no JSON and fails; only empty lines are skipped.
          try {
            batch.events.push_back(decodeEvent(*step.line));
          } catch (...) {
            throw LineFailed{located(std::current_exception(), step.origin)};
          }
          batch.ends.push_back(step.end);
          batch.origins.push_back(step.origin);
        }
        batch.end = step.end;
        if (batch.events.size() >= perTransaction_) {
          LedgerPosition end = batch.end;
          hand(std::exchange(batch, Batch{.start = end, .end = end}));
        }
      });
      batch.last = true;
      hand(std::move(batch));
    } catch (const Stopped&) {
      // The applying side has stopped taking batches.
    } catch (...) {
      std::exception_ptr error = std::current_exception();
      try {
        std::rethrow_exception(error);
      } catch (const LineFailed& failed) {
        error = failed.error;
      } catch (...) {}
      batch.failure = error;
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
  LedgerPosition start_;
  std::size_t perTransaction_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Batch> ready_;
  bool stopped_ = false;
  std::thread thread_; // last: starts once everything it uses exists
};

void replayFrom(Database& database, const fs::path& eventsDirectory, const LedgerPosition& start,
                std::size_t perTransaction) {
  Decoder decoder(eventsDirectory, start, std::max<std::size_t>(perTransaction, 1));
  for (;;) {
    Batch batch = decoder.next();
    // The lines before a failing one still go in. Should one of them fail to apply, its error is
    // the earlier one and replaces the line's.
    applyBatch(database, batch);
    if (batch.failure) std::rethrow_exception(batch.failure);
    if (batch.last) return;
  }
}

// Whether the ledger holds lines beyond the position: a day file named after the position's
// file, or the position's file grown past it.
bool linesBeyond(const LedgerPosition& position, const fs::path& eventsDirectory) {
  std::error_code error;
  fs::directory_iterator entries(eventsDirectory, error);
  if (error) return false; // no events directory: no lines
  for (const fs::directory_entry& entry : entries) {
    const fs::path& path = entry.path();
    if (path.extension() == ".jsonl" && path.filename().native() > position.file) return true;
  }
  if (position.file.empty()) return false;
  std::uintmax_t size = fs::file_size(eventsDirectory / position.file, error);
  return !error && size > position.offset;
}

// Empties the tables and puts the position at the ledger's start, as one write.
void startOver(Database& database) {
  database.write([](Connection& db) {
    for (const char* statement : kEmptyProjection) db.execute(statement);
    writeLedgerPosition(db, LedgerPosition{});
  });
}

} // namespace

void ProjectionReplay::rebuild(Database& database, const fs::path& eventsDirectory, std::size_t eventsPerTransaction) {
  startOver(database);
  try {
    replayFrom(database, eventsDirectory, LedgerPosition{}, eventsPerTransaction);
  } catch (const PositionMoved&) {
    // A service opened meanwhile has taken up part of the replay: go on from where it is.
    catchUp(database, eventsDirectory, Access::lockHeld, eventsPerTransaction);
  }
}

void ProjectionReplay::catchUp(Database& database, const fs::path& eventsDirectory, Access access,
                               std::size_t eventsPerTransaction) {
  // Under the lock, another applier can only be a change made without it (a session link) or a
  // service being opened: each makes progress, so starting again from its position converges.
  constexpr int kAttempts = 1000;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::optional<LedgerPosition> position = database.read([](Connection& db) { return readLedgerPosition(db); });
    if (!position) {
      if (access == Access::lockHeld) {
        startOver(database);
      } else {
        bool started = database.write([](Connection& db) {
          if (readLedgerPosition(db) || !projectionIsEmpty(db)) return false;
          writeLedgerPosition(db, LedgerPosition{});
          return true;
        });
        if (!started) return;
      }
      position = LedgerPosition{};
    }
    if (!linesBeyond(*position, eventsDirectory)) return;
    try {
      replayFrom(database, eventsDirectory, *position, eventsPerTransaction);
      return;
    } catch (const PositionMoved&) {
      if (access == Access::lockFree) return;
    }
  }
  throw std::runtime_error("The projection's position in the ledger kept moving while it was being caught up");
}

void ProjectionReplay::applyRange(Connection& db, const fs::path& eventsDirectory, const LedgerPosition& from,
                                  const LedgerPosition& until) {
  walkLines(eventsDirectory, from, until, [&](const Step& step) {
    if (!step.line) return;
    try {
      Reducer::apply(decodeEvent(*step.line), db);
    } catch (...) {
      std::rethrow_exception(located(std::current_exception(), step.origin));
    }
  });
}

} // namespace vorantide::core
