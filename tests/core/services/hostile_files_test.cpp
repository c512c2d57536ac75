#include "service_fixture.h"

#include <gmock/gmock.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vorantide::core::service_test {
namespace {

using ::testing::HasSubstr;

// What stands where the writer expects a regular file is refused, naming it; nothing waits on a
// FIFO, and nothing is reported written that went nowhere.
class HostileFilesTest : public ServiceTest {
protected:
  fs::path dayFile() const { return eventsDir() / "2025-03-01.jsonl"; }

  // Runs the change in a child process, which is killed when it has not answered in 10 s (on a
  // FIFO it would otherwise wait for ever). Answers the child's error text, "" when it succeeded,
  // "blocked" when it had to be killed.
  std::string outcomeOf(const std::function<void()>& change) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork");
    if (child == 0) {
      ::close(out[0]);
      std::string text;
      try {
        change();
      } catch (const std::exception& e) {
        text = e.what();
        if (text.empty()) text = "error";
      }
      (void)::write(out[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(out[1]);
    int status = 0;
    bool done = false;
    for (int i = 0; i < 1000 && !done; ++i) {
      done = ::waitpid(child, &status, WNOHANG) == child;
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!done) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    return done ? text : "blocked";
  }
};

TEST_F(HostileFilesTest, ADayFileThatIsAFifoIsRefusedAndTheLockReleased) {
  add("First"); // the events directory exists
  fs::remove(dayFile());
  ASSERT_EQ(::mkfifo(dayFile().c_str(), 0644), 0);
  std::string outcome = outcomeOf([&] { add("Second"); });
  EXPECT_THAT(outcome, HasSubstr(dayFile().string()));
  EXPECT_THAT(outcome, HasSubstr("regular file"));
  EXPECT_FALSE(fs::exists(lockPath()));
}

TEST_F(HostileFilesTest, ADayFileThatIsASymlinkIsRefused) {
  add("First");
  fs::remove(dayFile());
  fs::create_symlink("/dev/null", dayFile());
  std::string outcome = outcomeOf([&] { add("Second"); });
  EXPECT_THAT(outcome, HasSubstr(dayFile().string()));
  EXPECT_EQ(service().getTask(TaskID("VT-0002")), std::nullopt);
  EXPECT_FALSE(fs::exists(lockPath()));
}

TEST_F(HostileFilesTest, ALockFileThatIsAFifoIsRefusedWithoutWaiting) {
  fs::create_directories(lockPath().parent_path());
  ASSERT_EQ(::mkfifo(lockPath().c_str(), 0644), 0);
  std::string outcome = outcomeOf([&] { add("First"); });
  EXPECT_THAT(outcome, HasSubstr(lockPath().string()));
  EXPECT_THAT(outcome, HasSubstr("regular file"));
  EXPECT_TRUE(fs::exists(fs::symlink_status(lockPath()))) << "it is not the writer's to remove";
}

} // namespace
} // namespace vorantide::core::service_test
