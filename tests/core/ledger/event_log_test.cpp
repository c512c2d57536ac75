#include "core/ledger/event_log.h"
#include "platform/fs/file_io.h"
#include "core/models/event_json.h"
#include "core/temp_directory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <map>
#include <sstream>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vorantide::core {
namespace {

namespace fs = std::filesystem;
using testing::TempDirectory;

std::vector<std::string> linesOf(const fs::path& path, bool* endsWithLineFeed = nullptr) {
  std::ifstream in(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  if (endsWithLineFeed) *endsWithLineFeed = !content.empty() && content.back() == '\n';
  std::vector<std::string> lines;
  std::istringstream stream(content);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::string readWholeText(const fs::path& path) { return platform::fs::readWholeFile(path); }

platform::time::Timestamp at(const char* iso) { return *platform::time::parseISO8601(iso); }

TEST(EventLogTest, AppendsSortedLinesToTheDayFileOfTheEventsUTCDate) {
  TempDirectory tmp;
  EventLog log{tmp / "ledger/events"}; // created on first append
  TaskID id("VT-0001");
  log.append(Event::TaskBlocked{id, "late", at("2025-03-01T23:59:59Z")});
  log.append(Event::TaskQueued{id, at("2025-03-02T00:00:01Z")});
  // 01:00 in a zone two hours ahead of UTC is still the previous UTC day.
  log.append(Event::TaskPaused{id, "early", at("2025-03-02T01:00:00+02:00")});

  bool endsWithLineFeed = false;
  auto first = linesOf(tmp / "ledger/events/2025-03-01.jsonl", &endsWithLineFeed);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(endsWithLineFeed);
  EXPECT_EQ(first[0],
            R"({"reason":"late","taskID":"VT-0001","timestamp":"2025-03-01T23:59:59Z","type":"task_blocked"})");
  EXPECT_EQ(decodeEvent(first[1]), Event(Event::TaskPaused{id, "early", at("2025-03-01T23:00:00Z")}));
  auto second = linesOf(tmp / "ledger/events/2025-03-02.jsonl");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0], R"({"taskID":"VT-0001","timestamp":"2025-03-02T00:00:01Z","type":"task_queued"})");
  EXPECT_EQ(std::distance(fs::directory_iterator(log.eventsDirectory), fs::directory_iterator()), 2);
}

TEST(EventLogTest, TwoProcessesAppendingLeaveOnlyWholeLines) {
  TempDirectory tmp;
  EventLog log{tmp.path()};
  const auto when = at("2025-03-01T12:00:00Z");
  const std::string body(2000, 'x'); // long lines make torn or glued writes likely to show
  constexpr int kLinesEach = 1000;

  std::vector<pid_t> children;
  for (int writer = 1; writer <= 2; ++writer) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 0;
      try {
        for (int i = 0; i < kLinesEach; ++i) {
          log.append(Event::TaskBodyUpdated{TaskID::generate(writer), body + std::to_string(i), when});
        }
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  bool endsWithLineFeed = false;
  auto lines = linesOf(log.dayFile(when), &endsWithLineFeed);
  EXPECT_TRUE(endsWithLineFeed);
  ASSERT_EQ(lines.size(), 2u * kLinesEach);
  std::map<std::string, int> perWriter;
  for (const auto& line : lines) {
    Event e = decodeEvent(line); // throws on a torn or glued line
    ++perWriter[e.taskID().rawValue()];
  }
  EXPECT_EQ(perWriter, (std::map<std::string, int>{{"VT-0001", kLinesEach}, {"VT-0002", kLinesEach}}));
}

TEST(EventLogTest, RetractCutsOnlyALineThatIsStillTheFilesTail) {
  const TaskID id("VT-0001");
  const auto when = at("2025-03-01T12:00:00Z");
  const std::string earlier = R"({"taskID":"VT-0001","timestamp":"2025-03-01T11:00:00Z","type":"task_queued"})"
                              "\n";

  struct Case {
    const char* name;
    bool dayFileExisted;
    // What happens to the day file between the append and the retract.
    std::function<void(const fs::path& file, const std::string& ours)> meanwhile;
    bool retracted;
    // The content expected afterwards; none for the file as it stood before the retract.
    std::optional<std::string> after;
  };
  auto overwrite = [](const fs::path& file, const std::string& content) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  };
  const std::vector<Case> cases{
      {"untouched", true, [](auto&, auto&) {}, true, earlier},
      {"created by the append", false, [](auto&, auto&) {}, true, ""},
      {"another line after ours", true,
       [](const fs::path& file, auto&) { platform::fs::appendToFile(file, "{\"other\":1}\n"); }, false, std::nullopt},
      {"our bytes replaced, same length", true,
       [&](const fs::path& file, const std::string& ours) {
         overwrite(file, earlier + std::string(ours.size() - 1, 'x') + "\n");
       },
       false, std::nullopt},
      {"our line cut short", true,
       [&](const fs::path& file, const std::string& ours) { overwrite(file, earlier + ours.substr(0, 10)); }, false,
       std::nullopt},
      {"our line at the end of a rewritten file", true,
       [&](const fs::path& file, const std::string& ours) { overwrite(file, earlier + earlier + ours); }, false,
       std::nullopt},
      {"file removed", true, [](const fs::path& file, auto&) { fs::remove(file); }, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDirectory tmp;
    EventLog log{tmp.path()};
    const fs::path file = log.dayFile(when);
    if (c.dayFileExisted) platform::fs::appendToFile(file, earlier);

    EventLog::Appended appended = log.append(Event::TaskBlocked{id, "waiting", when});
    EXPECT_EQ(appended.file, file);
    EXPECT_EQ(appended.offset, c.dayFileExisted ? earlier.size() : 0u);
    c.meanwhile(file, appended.line);
    const bool existed = fs::exists(file);
    const std::string before = existed ? readWholeText(file) : "";

    EXPECT_EQ(log.retract(appended), c.retracted);
    EXPECT_EQ(fs::exists(file), existed) << "a missing file is not created again";
    if (existed) {
      EXPECT_EQ(readWholeText(file), c.after.value_or(before));
    }
  }
}

// The device and inode ("fe:00:1234") of the flock(2) lock this process holds for writing, as
// /proc/locks names them; none when it holds none.
std::optional<std::string> ownWriteLockKey() {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, key;
    fields >> number >> kind >> mode >> access >> pid >> key;
    if (kind == "FLOCK" && access == "WRITE" && pid == std::to_string(::getpid())) return key;
  }
  return std::nullopt;
}

// Whether some descriptor waits for a flock(2) lock on the file with this key: /proc/locks lists
// waiters after the lock they wait for, marked "->".
bool someoneWaitsForLock(const std::string& key) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, arrow, kind, mode, access, pid, waitedKey;
    fields >> number >> arrow >> kind >> mode >> access >> pid >> waitedKey;
    if (arrow == "->" && kind == "FLOCK" && waitedKey == key) return true;
  }
  return false;
}

// A change under the ledger lock takes its refused line back while linkSession, which appends
// without that lock, writes to the same day file. The other line is sent off at the worst
// moment, after the take-back checked the tail and before it cuts, and the cut waits until that
// line has either landed (then it would be cut with ours) or stands waiting for the day file.
TEST(EventLogTest, AnAppendAtTheMomentOfATakeBackIsNeverCutWithIt) {
  if (!std::ifstream("/proc/locks")) GTEST_SKIP() << "a waiting writer shows only in /proc/locks";
  TempDirectory tmp;
  EventLog log{tmp.path()};
  const auto when = at("2025-03-01T12:00:00Z");
  log.append(Event::TaskQueued{TaskID("VT-0001"), when});
  const std::string before = readWholeText(log.dayFile(when));

  EventLog::Appended refused = log.append(Event::TaskBlocked{TaskID("VT-0001"), "refused", when});
  const Event linked = Event::TaskSessionLinked{TaskID("VT-0002"), "session-1", when};
  const auto checkedSize = static_cast<std::uintmax_t>(refused.offset + refused.line.size());

  std::thread other;
  bool cut = platform::fs::truncateAppended(refused.file, refused.offset, refused.line, [&] {
    other = std::thread([&] { log.append(linked); });
    std::optional<std::string> key = ownWriteLockKey();
    EXPECT_TRUE(key) << "the take-back holds the day file's lock";
    while (fs::file_size(refused.file) == checkedSize && !(key && someoneWaitsForLock(*key))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  other.join();

  EXPECT_TRUE(cut) << "our line was the tail when checked";
  EXPECT_EQ(readWholeText(refused.file), before + encodeEventText(linked, {.sortedKeys = true}) + "\n")
      << "the other line survives, after the lines that were there before ours";
}

} // namespace
} // namespace vorantide::core
