#include "core/ledger/lock_file.h"
#include "core/temp_directory.h"
#include "platform/json/codec.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vorantide::core {
namespace {

namespace fs = std::filesystem;
using testing::TempDirectory;

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::trunc) << content; }

// The clock stands still at a fixed moment unless a test moves it.
struct FixedClock {
  platform::time::Timestamp now = platform::time::fromUnixSeconds(1'740'000'000);
  LockFile::Clock clock() {
    return [this] { return now; };
  }
};

bool throwsAlreadyLocked(const LockFile& lock) {
  try {
    lock.acquire();
  } catch (const LockError& e) {
    return e == LockError::alreadyLocked();
  }
  return false;
}

TEST(LockFileTest, AcquireWritesPidAndTimeAndBlocksUntilReleased) {
  TempDirectory tmp;
  FixedClock clock;
  LockFile lock(tmp / "meta/.vorantide", clock.clock()); // the directory is created on acquire
  EXPECT_EQ(lock.lockPath(), tmp / "meta/.vorantide/lock");
  EXPECT_EQ(lock.staleTimeout(), 300);

  EXPECT_NO_THROW(lock.release()) << "releasing without a lock file is fine";
  lock.acquire();
  auto info = platform::json::decode<LockInfo>(contentOf(lock.lockPath()));
  EXPECT_EQ(info, (LockInfo{::getpid(), 1'740'000'000.0}));
  EXPECT_EQ(contentOf(lock.lockPath()).back(), '}') << "no line feed";
  EXPECT_EQ(std::distance(fs::directory_iterator(lock.lockDirectory()), fs::directory_iterator()), 1)
      << "no temporary file is left behind";

  EXPECT_TRUE(throwsAlreadyLocked(lock));
  lock.release();
  EXPECT_FALSE(fs::exists(lock.lockPath()));
  EXPECT_NO_THROW(lock.acquire());
}

TEST(LockFileTest, ALockIsStaleOnlyAfterMoreThan300Seconds) {
  struct Case {
    double age;
    bool takenOver;
  };
  for (const auto& c : {Case{0, false}, Case{300, false}, Case{300.5, true}, Case{301, true}, Case{-60, false}}) {
    TempDirectory tmp;
    FixedClock clock;
    LockFile lock(tmp.path(), clock.clock());
    const double now = 1'740'000'000.0;
    std::string old = platform::json::encode(LockInfo{4242, now - c.age});
    write(lock.lockPath(), old);
    if (c.takenOver) {
      EXPECT_NO_THROW(lock.acquire()) << c.age;
      EXPECT_EQ(platform::json::decode<LockInfo>(contentOf(lock.lockPath())), (LockInfo{::getpid(), now})) << c.age;
    } else {
      EXPECT_TRUE(throwsAlreadyLocked(lock)) << c.age;
      EXPECT_EQ(contentOf(lock.lockPath()), old) << c.age;
    }
  }
}

TEST(LockFileTest, AnUnreadableLockIsRefusedAndKept) {
  using platform::json::DecodingError;
  struct Case {
    std::string content;
    DecodingError::Kind kind;
  };
  for (const auto& c :
       {Case{"held by someone", DecodingError::Kind::dataCorrupted}, Case{"", DecodingError::Kind::dataCorrupted},
        Case{R"({"pid":1})", DecodingError::Kind::keyNotFound},
        Case{R"({"pid":"1","timestamp":0})", DecodingError::Kind::typeMismatch}}) {
    TempDirectory tmp;
    LockFile lock(tmp.path());
    write(lock.lockPath(), c.content);
    try {
      lock.acquire();
      ADD_FAILURE() << "took over \"" << c.content << "\"";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.content;
      // What a person must do about it: the file is named, and removing it is safe only when no
      // writer runs.
      EXPECT_NE(std::string(e.what()).find(lock.lockPath().string()), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("remove it"), std::string::npos) << e.what();
    }
    EXPECT_EQ(contentOf(lock.lockPath()), c.content);
  }
}

// The refusal tells who holds the lock, for how long, and when it may be taken over; it is still
// the one kind of lock error.
TEST(LockFileTest, AHeldLockSaysItsHolderItsAgeAndWhenItGoesStale) {
  TempDirectory tmp;
  FixedClock clock;
  LockFile lock(tmp.path(), clock.clock());
  write(lock.lockPath(), R"({"pid":4242,"timestamp":1739999880.5})");
  try {
    lock.acquire();
    FAIL() << "took a fresh lock";
  } catch (const LockError& e) {
    EXPECT_EQ(e, LockError::alreadyLocked());
    std::string text = e.what();
    for (const std::string& part : {std::string("4242"), std::string("119 s"), std::string("300 s"),
                                    std::string("181 s"), lock.lockPath().string()}) {
      EXPECT_NE(text.find(part), std::string::npos) << "\"" << part << "\" missing from: " << text;
    }
  }
}

// Another process takes the stale lock over between this acquirer's first reading and its own
// takeover (the clock is consulted just in between). The newcomer's lock must survive.
TEST(LockFileTest, AStaleLockReplacedMeanwhileIsNotRemoved) {
  TempDirectory tmp;
  const auto now = platform::time::fromUnixSeconds(1'740'000'000);
  const std::string theirs = platform::json::encode(LockInfo{777, 1'740'000'000.0});
  bool replaced = false;
  LockFile lock(tmp.path(), [&] {
    if (!replaced) {
      replaced = true;
      fs::remove(tmp / "lock");
      write(tmp / "lock", theirs);
    }
    return now;
  });
  write(lock.lockPath(), platform::json::encode(LockInfo{1, 1000.0}));
  EXPECT_TRUE(throwsAlreadyLocked(lock));
  EXPECT_EQ(contentOf(lock.lockPath()), theirs);
}

// While another process is between its look at the lock file and placing its own lock (it holds
// the lock directory's flock), an acquirer must not act, even on a free name: that other process
// may be taking over a stale lock whose holder has just released it.
TEST(LockFileTest, AnAcquirerWaitsForNoOneAndActsOnNothingWhileAnotherIsAcquiring) {
  TempDirectory tmp;
  LockFile lock(tmp.path());
  int dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  pid_t child = ::fork();
  if (child == 0) {
    // flock belongs to the open file description; a second process shows the real contention.
    int own = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
    ::flock(own, LOCK_EX);
    ::sleep(30);
    ::_exit(0);
  }
  // Wait until the child holds the guard.
  for (int i = 0; i < 500 && ::flock(dir, LOCK_EX | LOCK_NB) == 0; ++i) {
    ::flock(dir, LOCK_UN);
    ::usleep(10'000);
  }
  EXPECT_TRUE(throwsAlreadyLocked(lock));
  EXPECT_FALSE(fs::exists(lock.lockPath()));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(dir);
  EXPECT_NO_THROW(lock.acquire());
}

// Several processes race for one lock, first with no lock file and then over a stale one:
// exactly one of them may win each round.
TEST(LockFileTest, ExactlyOneOfManyProcessesWins) {
  constexpr int kProcesses = 6;
  constexpr int kRounds = 10;
  for (bool stale : {false, true}) {
    for (int round = 0; round < kRounds; ++round) {
      TempDirectory tmp;
      LockFile lock(tmp.path());
      if (stale) write(lock.lockPath(), platform::json::encode(LockInfo{1, 1000.0}));
      // The children wait on a pipe and start together when the parent closes it.
      int gate[2];
      ASSERT_EQ(::pipe(gate), 0);
      std::vector<pid_t> children;
      for (int i = 0; i < kProcesses; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          ::close(gate[1]);
          char byte;
          while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {}
          int status = 2;
          try {
            lock.acquire();
            status = 0;
          } catch (const LockError&) {
            status = 1;
          } catch (...) {}
          ::_exit(status);
        }
        children.push_back(pid);
      }
      ::close(gate[0]);
      ::close(gate[1]);
      int winners = 0;
      for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(WEXITSTATUS(status), 2) << "an acquire failed with an unexpected error";
        winners += WEXITSTATUS(status) == 0;
      }
      EXPECT_EQ(winners, 1) << (stale ? "over a stale lock" : "with no lock") << ", round " << round;
      auto holder = platform::json::decode<LockInfo>(contentOf(lock.lockPath()));
      EXPECT_NE(holder.pid, 1);
    }
  }
}

} // namespace
} // namespace vorantide::core
