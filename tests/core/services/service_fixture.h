#pragma once

// A ledger beside a project directory in a fresh temporary directory, a service over it with a
// clock that moves one second per reading, and helpers to read back what the service wrote.

#include "core/ledger/ledger_config.h"
#include "core/ledger/lock_file.h"
#include "core/models/event_json.h"
#include "core/services/vorantide_service.h"
#include "core/temp_directory.h"
#include "platform/json/codec.h"
#include "support/run_awaitable.h"
#include "support/sqlite_cell_text.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace vorantide::core::service_test {

namespace fs = std::filesystem;
using platform::time::Timestamp;

inline Timestamp at(std::int64_t unixSeconds) { return platform::time::fromUnixSeconds(unixSeconds); }

// 2025-03-01T10:00:00Z, then one second later on every reading. Copies share the position.
class SteppingClock {
public:
  static constexpr std::int64_t kStart = 1'740'823'200;

  Timestamp peek() const { return at(*next_); }
  VorantideService::Clock clock() const {
    auto next = next_;
    // A microsecond part shows that the service floors event times to the second.
    return [next] { return at((*next)++) + std::chrono::microseconds(250'000); };
  }

private:
  std::shared_ptr<std::int64_t> next_ = std::make_shared<std::int64_t>(kStart);
};

using AddTaskRequest = VorantideService::AddTaskRequest;

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string line(const Event& event) { return encodeEventText(event, {.sortedKeys = true}) + "\n"; }

// Every row of the four tables, one line each, in a fixed order: equal texts mean equal
// projections. The automatic ids of plans and work logs are left out: a rebuild goes on counting
// where the emptied tables stopped.
inline std::string dumpProjection(Database& database) {
  std::string out;
  database.read([&](platform::sqlite::Connection& c) {
    for (const char* query : {"SELECT * FROM tasks ORDER BY id",
                              "SELECT task_id, plan, changes, status, rejection_reason, created_at, resolved_at "
                              "FROM confirmations ORDER BY id",
                              "SELECT * FROM task_links ORDER BY task_id, linked_task_id",
                              "SELECT task_id, timestamp, summary, git_stats FROM work_logs ORDER BY id"}) {
      out += query;
      out += '\n';
      c.each(query, {}, [&](const platform::sqlite::Row& r) {
        for (int i = 0; i < r.columnCount(); ++i) out += vorantide::testing::sqliteCellText(r, i) + '|';
        out += '\n';
      });
    }
  });
  return out;
}

// The first column of the first row as text, "NULL" for NULL, "" when there is no row.
inline std::string scalar(Database& database, const std::string& sql) {
  return database.read([&](platform::sqlite::Connection& c) {
    auto value =
        c.fetchOne(sql, {}, [](const platform::sqlite::Row& r) { return vorantide::testing::sqliteCellText(r, 0); });
    return value.value_or("");
  });
}

using vorantide::testing::runAwaitable;

// Runs `call` and answers the error it throws as E, none when it throws nothing or another type.
template <class E, class F>
std::optional<E> errorOf(F&& call) {
  try {
    call();
  } catch (const E& e) {
    return e;
  } catch (...) {
    return std::nullopt;
  }
  return std::nullopt;
}

class ServiceTest : public ::testing::Test {
protected:
  ServiceTest()
      : ledger_(LedgerConfig::bootstrapSibling((tmp_ / "proj").string())),
        service_(VorantideService::initialize(tmp_ / "proj", nullptr).withClock(clock_.clock())) {}

  const VorantideService& service() const { return service_; }
  Database& projection() const { return service_.database(); }
  fs::path eventsDir() const { return ledger_.eventsDir(); }
  fs::path lockPath() const { return service_.lockFile().lockPath(); }

  TaskID add(const std::string& title, AddTaskRequest request = {}) {
    request.title = title;
    return service_.addTask(request);
  }
  TaskRow row(const TaskID& id) const {
    auto found = service_.getTask(id);
    if (!found) throw std::runtime_error("no row for " + id.rawValue());
    return *found;
  }

  // Every event of the ledger, day files in name order, lines in order.
  std::vector<Event> ledgerEvents() const {
    std::vector<Event> events;
    if (!fs::exists(eventsDir())) return events;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(eventsDir())) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      std::string text = readFile(file);
      std::size_t start = 0;
      while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        events.push_back(decodeEvent(std::string_view(text).substr(start, end - start)));
        start = end + 1;
      }
    }
    return events;
  }

  // A lock file as another live process would leave it: fresh, with its own pid.
  std::string placeForeignLock() const {
    std::string content = platform::json::encode(
        LockInfo{::getpid() + 1, std::chrono::duration<double>(platform::time::now().time_since_epoch()).count()});
    writeFile(lockPath(), content);
    return content;
  }

  testing::TempDirectory tmp_;
  SteppingClock clock_;
  LedgerConfig ledger_;
  VorantideService service_;
};

} // namespace vorantide::core::service_test
