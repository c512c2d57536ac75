#include "service_fixture.h"

#include <cstdio>

#include <sys/wait.h>
#include <unistd.h>

namespace vorantide::core::service_test {
namespace {

using testing::TempDirectory;

// Processes that open one new ledger at the same moment each create or migrate the projection
// that the others are creating too: none of them fails because another is at work.
TEST(ConcurrentOpenTest, ProcessesOpeningANewLedgerTogetherAllSucceed) {
  constexpr int kRounds = 20;
  constexpr int kProcesses = 8;
  for (int round = 0; round < kRounds; ++round) {
    TempDirectory tmp;
    LedgerConfig::bootstrapSibling((tmp / "proj").string());
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(gate[1]);
        char go = 0;
        // All start together, when the parent closes the gate.
        (void)::read(gate[0], &go, 1);
        try {
          auto service = VorantideService::initialize(tmp / "proj", nullptr);
          (void)service.listTasks(std::nullopt, std::nullopt);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "opening failed: %s\n", e.what());
          ::_exit(1);
        }
        ::_exit(0);
      }
      children.push_back(child);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    int failed = 0;
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    EXPECT_EQ(failed, 0) << "in round " << round;
  }
}

} // namespace
} // namespace vorantide::core::service_test
