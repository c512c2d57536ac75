/*
 * Checks the process's descriptor limit, the count of open descriptors, and the arithmetic that
 * derives a connection capacity from such numbers. The first two tests act on real process state,
 * the last on a plain table.
 */
#include "platform/http/descriptor_limit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>

namespace vorantide::platform::http {
namespace {

// In a child process, so that the test's own limit stays as it was.
TEST(DescriptorLimit, RaisesTheSoftLimitToTheHardOne) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // The child lowers its hard limit to 200, which an unprivileged process can do only from a value
  // at least that high.
  if (own.rlim_max < 200) GTEST_SKIP() << "hard descriptor limit below 200";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit low{100, 200};
    // Each exit code names the step that failed. _exit skips the exit handlers and stream buffers
    // inherited from the parent.
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(2);
    if (descriptorLimit() != 100) ::_exit(3);
    if (raiseDescriptorLimit() != 200) ::_exit(4);
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    ::_exit(now.rlim_cur == 200 && now.rlim_max == 200 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DescriptorLimit, OpenDescriptorsAreCounted) {
  std::size_t before = openDescriptorCount();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(openDescriptorCount(), before + 2);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST(DescriptorLimit, CapacityKeepsTheReserveButNeverMoreThanHalfOfWhatIsLeft) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::size_t limit, open, reserve, capacity;
  };
  // With 300 and 40, 260 are left; half is 130, less than the reserve of 256, so 130 are held
  // back. With 600, half of 560 is 280, so the full reserve applies and 304 remain. A limit of 20
  // below 40 open must not wrap around.
  for (const Case& c : {
           Case{524288, 40, 256, 523992}, // a usual hard limit, raised to
           Case{1024, 40, 256, 728}, Case{600, 40, 256, 304},
           Case{300, 40, 256, 130},                               // the reserve would leave only 4: it takes half
           Case{41, 40, 256, 1},                                  // at least one
           Case{20, 40, 256, 1}, Case{kMax, 40, 256, kMax - 296}, // no limit
       }) {
    EXPECT_EQ(connectionCapacity(c.limit, c.open, c.reserve), c.capacity) << c.limit << " " << c.open;
  }
}

} // namespace
} // namespace vorantide::platform::http
