#include "service_fixture.h"

#include "core/services/projection_replay.h"

#include <gmock/gmock.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace vorantide::core::service_test {
namespace {

using ::testing::HasSubstr;
using testing::TempDirectory;

// What a writer killed between its append and its commit leaves behind: the task_created line of
// VT-0002, and no row.
void appendOrphanLine(const fs::path& eventsDir, Timestamp at) {
  EventLog{eventsDir}.append(Event::TaskCreated{.taskID = TaskID("VT-0002"),
                                                .title = "Orphan",
                                                .body = "",
                                                .originalBody = "",
                                                .source = "cli",
                                                .taskType = TaskType::task,
                                                .priority = Priority::p2,
                                                .project = "vorantide",
                                                .timestamp = at});
}

// Every task_created id in the ledger, with how often it appears.
std::map<std::string, int> createdIDs(const fs::path& eventsDirectory) {
  std::map<std::string, int> ids;
  if (!fs::exists(eventsDirectory)) return ids;
  for (const auto& entry : fs::directory_iterator(eventsDirectory)) {
    std::string text = readFile(entry.path());
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      Event event = decodeEvent(std::string_view(text).substr(start, end - start));
      if (const auto* created = event.getIf<Event::TaskCreated>()) ++ids[created->taskID.rawValue()];
      start = end + 1;
    }
  }
  return ids;
}

// A writer that died after its line reached the day file and before the projection took it
// leaves the line behind: the projection must take it before it chooses the next number.
TEST_F(ServiceTest, ALineWhoseWriterDiedBeforeTheProjectionTookItIsNeverNumberedAgain) {
  add("First");
  appendOrphanLine(eventsDir(), clock_.peek());

  TaskID next = add("Second");
  EXPECT_EQ(next.rawValue(), "VT-0003");
  EXPECT_EQ(row(TaskID("VT-0002")).title, "Orphan") << "the orphaned line reached the projection";

  const std::string live = dumpProjection(projection());
  ASSERT_NO_THROW(service().rebuildProjection());
  EXPECT_EQ(dumpProjection(projection()), live);
}

// Another process's service opened before the line arrived: it too takes the line under the lock.
TEST_F(ServiceTest, AServiceOpenedEarlierTakesLinesOtherWritersLeftBehind) {
  auto other = VorantideService::initialize(tmp_ / "proj", nullptr).withClock(clock_.clock());
  add("First");
  appendOrphanLine(eventsDir(), clock_.peek());
  EXPECT_EQ(other.addTask({.title = "Second"}).rawValue(), "VT-0003");
}

// A rebuild that stops at a line that is no event leaves the projection behind its ledger: no
// change may choose a number from it, and the error says where the ledger must be mended.
TEST_F(ServiceTest, AfterARebuildStoppedByABadLineChangesAreRefusedNamingFileAndLine) {
  for (int i = 0; i < 3; ++i) add("Task " + std::to_string(i));
  const fs::path earlier = eventsDir() / "2025-02-28.jsonl";
  writeFile(earlier, line(Event::TaskReset{TaskID("VT-0001"), at(SteppingClock::kStart - 86400)}) + "{\"type\":\n");

  try {
    service().rebuildProjection();
    FAIL() << "the rebuild went past a line that is no event";
  } catch (const platform::json::DecodingError& e) {
    EXPECT_THAT(e.what(), HasSubstr(earlier.string()));
    EXPECT_THAT(e.what(), HasSubstr("line 2"));
  }
  const std::string ledgerBefore = readFile(eventsDir() / "2025-03-01.jsonl");

  try {
    add("After the failed rebuild");
    FAIL() << "a number was chosen from a projection behind its ledger";
  } catch (const platform::json::DecodingError& e) {
    EXPECT_THAT(e.what(), HasSubstr(earlier.string()));
    EXPECT_THAT(e.what(), HasSubstr("line 2"));
  }
  EXPECT_EQ(readFile(eventsDir() / "2025-03-01.jsonl"), ledgerBefore) << "nothing was appended";
  EXPECT_FALSE(fs::exists(lockPath()));

  // Mended, the ledger rebuilds and numbering goes on after its highest number.
  writeFile(earlier, line(Event::TaskReset{TaskID("VT-0001"), at(SteppingClock::kStart - 86400)}));
  service().rebuildProjection();
  EXPECT_EQ(add("After the mended rebuild").rawValue(), "VT-0004");
}

// A rebuild that was cut short (its process killed) is taken up where it stopped by the next
// change, so the projection holds the whole ledger before a number is chosen.
TEST_F(ServiceTest, ARebuildCutShortIsCompletedBeforeTheNextNumberIsChosen) {
  for (int i = 0; i < 25; ++i) add("Task " + std::to_string(i));
  const std::string live = dumpProjection(projection());

  // The rebuild's own transactions, stopped after the first batches by a refused event: what a
  // rebuild killed between two batches leaves (its last batch rolled back).
  projection().write([](platform::sqlite::Connection& c) {
    c.executeScript("CREATE TRIGGER stop_rebuild BEFORE INSERT ON tasks WHEN NEW.id = 'VT-0011' "
                    "BEGIN SELECT RAISE(ABORT, 'rebuild killed'); END;");
  });
  EXPECT_ANY_THROW(ProjectionReplay::rebuild(projection(), eventsDir(), 4));
  projection().write([](platform::sqlite::Connection& c) { c.executeScript("DROP TRIGGER stop_rebuild"); });
  ASSERT_EQ(service().listTasks(std::nullopt, std::nullopt).size(), 10u);

  EXPECT_EQ(add("After").rawValue(), "VT-0026");
  service().updateTaskBody(TaskID("VT-0026"), "x"); // a second change finds nothing to take
  auto after = service().getTask(TaskID("VT-0026"));
  ASSERT_TRUE(after);
  const std::string withNew = dumpProjection(projection());
  EXPECT_THAT(withNew, HasSubstr(live.substr(live.find('\n') + 1, 40)));
  service().rebuildProjection();
  EXPECT_EQ(dumpProjection(projection()), withNew);
}

// Writers killed with SIGKILL at arbitrary moments: while adding, while rebuilding, while
// opening. Whatever the moment, every id a writer was answered is in the projection, no id is in
// the ledger twice, and a rebuild equals the live projection. The kill moments are random; the
// checks hold for every one of them.
TEST(CrashTest, WritersKilledAtAnyMomentNeverLoseAnAnsweredIdNorGiveOneTwice) {
  constexpr int kKills = 48;
  TempDirectory tmp;
  LedgerConfig ledger = LedgerConfig::bootstrapSibling((tmp / "proj").string());
  const fs::path lock = fs::path(ledger.metadataDir()) / "lock";
  std::mt19937 random(std::random_device{}());
  std::set<std::string> answered;

  for (int round = 0; round < kKills; ++round) {
    int ids[2];
    ASSERT_EQ(::pipe(ids), 0);
    const bool rebuildFirst = round % 5 == 4;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ids[0]);
      try {
        auto service = VorantideService::initialize(tmp / "proj", nullptr);
        if (rebuildFirst) service.rebuildProjection();
        for (int i = 0;; ++i) {
          std::string id = service.addTask({.title = "task " + std::to_string(i), .force = true}).rawValue() + "\n";
          // Told only once addTask has answered: these are the ids a caller was given.
          if (::write(ids[1], id.data(), id.size()) != static_cast<ssize_t>(id.size())) ::_exit(3);
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "writer failed: %s\n", e.what());
        ::_exit(1);
      }
    }
    ::close(ids[1]);
    std::string told;
    char buffer[4096];
    // Most kills come after the writer's first answer, while it adds; every third at any moment
    // from its start, while it opens the ledger or rebuilds.
    if (round % 3 != 0) {
      ssize_t n = ::read(ids[0], buffer, sizeof buffer);
      if (n > 0) told.append(buffer, static_cast<size_t>(n));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 25'000)(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself, status " << status;

    for (ssize_t n; (n = ::read(ids[0], buffer, sizeof buffer)) > 0;) told.append(buffer, static_cast<size_t>(n));
    ::close(ids[0]);
    for (std::size_t start = 0, end; (end = told.find('\n', start)) != std::string::npos; start = end + 1) {
      answered.insert(told.substr(start, end - start));
    }

    // A writer killed while holding the lock leaves it behind: age it past the stale limit, so
    // that the next writer takes it over as it would five minutes later.
    if (fs::exists(lock)) {
      double old = std::chrono::duration<double>(platform::time::now().time_since_epoch()).count() - 400;
      writeFile(lock, platform::json::encode(LockInfo{12345, old}));
    }
  }

  auto service = VorantideService::initialize(tmp / "proj", nullptr);
  if (fs::exists(lock)) fs::remove(lock);
  service.addTask({.title = "after the kills", .force = true});
  EXPECT_GT(answered.size(), 0u);
  for (const std::string& id : answered) EXPECT_TRUE(service.getTask(TaskID(id))) << id << " was answered";
  for (const auto& [id, count] : createdIDs(ledger.eventsDir())) EXPECT_EQ(count, 1) << id << " created twice";

  const std::string live = dumpProjection(service.database());
  ASSERT_NO_THROW(service.rebuildProjection());
  EXPECT_EQ(dumpProjection(service.database()), live);
}

} // namespace
} // namespace vorantide::core::service_test
