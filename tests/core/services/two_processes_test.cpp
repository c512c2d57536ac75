#include "service_fixture.h"

#include <gmock/gmock.h>

#include <chrono>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace vorantide::core::service_test {
namespace {

using testing::TempDirectory;

// Retries a change while the other process holds the ledger lock.
template <class F>
void whenUnlocked(F&& change) {
  for (;;) {
    try {
      change();
      return;
    } catch (const LockError&) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
}

// One process adds tasks while another rebuilds the projection and reads it, each through its
// own service and connection: the lock file alone keeps them apart. Task numbers come from the
// projection under the lock, so a rebuild that let an add in half-way would hand out an id twice.
TEST(TwoProcessesTest, AddingWhileRebuildingGivesEachIdOnceAndAProjectionEqualToARebuild) {
  constexpr int kTasks = 120;
  TempDirectory tmp;
  LedgerConfig::bootstrapSibling((tmp / "proj").string());
  // Some history for the rebuilds to replay.
  {
    auto service = VorantideService::initialize(tmp / "proj", nullptr);
    for (int i = 0; i < 20; ++i) service.addTask({.title = "existing " + std::to_string(i)});
  }

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 0;
    try {
      auto service = VorantideService::initialize(tmp / "proj", nullptr);
      for (int i = 0; i < kTasks; ++i) {
        whenUnlocked([&] { service.addTask({.title = "added " + std::to_string(i)}); });
        if (i % 10 == 0) whenUnlocked([&] { service.updateTaskBody(TaskID("VT-0001"), std::to_string(i)); });
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "adding process failed: %s\n", e.what());
      status = 1;
    }
    ::_exit(status);
  }

  auto service = VorantideService::initialize(tmp / "proj", nullptr);
  int rebuilds = 0;
  int status = 0;
  for (;;) {
    whenUnlocked([&] { service.rebuildProjection(); });
    ++rebuilds;
    auto tasks = service.listTasks(std::nullopt, std::nullopt);
    std::set<std::string> ids;
    for (const auto& task : tasks) ids.insert(task.id);
    EXPECT_EQ(ids.size(), tasks.size());
    if (::waitpid(child, &status, WNOHANG) == child) break;
  }
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GT(rebuilds, 1);

  // Every creation in the ledger names a new id, and the ids run without a gap.
  std::set<std::string> created;
  int creations = 0;
  for (const auto& file : fs::directory_iterator(tmp / "vorantide-data/events")) {
    std::string text = readFile(file.path());
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      Event event = decodeEvent(std::string_view(text).substr(start, end - start));
      if (event.is<Event::TaskCreated>()) {
        ++creations;
        created.insert(event.taskID().rawValue());
      }
      start = end + 1;
    }
  }
  EXPECT_EQ(creations, 20 + kTasks);
  EXPECT_EQ(created.size(), static_cast<std::size_t>(creations));
  EXPECT_EQ(*created.rbegin(), TaskID::generate(20 + kTasks).rawValue());

  // What the last writer left equals a fresh rebuild (row ids of confirmations and work logs
  // are not involved: none were made).
  std::string live = dumpProjection(service.database());
  service.rebuildProjection();
  EXPECT_EQ(dumpProjection(service.database()), live);
  EXPECT_EQ(service.listTasks(std::nullopt, std::nullopt).size(), static_cast<std::size_t>(20 + kTasks));
}

} // namespace
} // namespace vorantide::core::service_test
