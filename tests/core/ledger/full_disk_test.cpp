#include "core/ledger/event_log.h"
#include "core/ledger/ledger_config.h"
#include "core/services/vorantide_service.h"
#include "core/temp_directory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace vorantide::core {
namespace {

namespace fs = std::filesystem;
using testing::TempDirectory;

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A small file system of its own mounted on the ledger's events directory, so that the disk can
// fill up under the day files alone. Needs the right to mount (root, outside a confined
// container); the test is skipped without it.
class SmallDisk {
public:
  explicit SmallDisk(const fs::path& where) : where_(where) {
    fs::create_directories(where_);
    mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", 0, "size=64k") == 0;
    error_ = mounted_ ? 0 : errno;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  std::string why() const { return std::strerror(error_); }

  // Fills what is left with a file that is no day file; answers its path.
  fs::path fill() const {
    fs::path filler = where_ / "filler.bin";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    char block[512] = {};
    while (::write(fd, block, sizeof block) > 0) {}
    // The last partial block too.
    while (::write(fd, block, 1) > 0) {}
    ::close(fd);
    return filler;
  }

private:
  fs::path where_;
  bool mounted_ = false;
  int error_ = 0;
};

// An append that runs out of space leaves the day file exactly as it was: no part of the line
// stays behind to be glued to the next one. Once there is room again, the next change is a
// whole line and the ledger rebuilds to the live projection.
TEST(FullDiskTest, AnAppendThatRunsOutOfSpaceLeavesTheDayFileAsItWas) {
  TempDirectory tmp;
  LedgerConfig ledger = LedgerConfig::bootstrapSibling((tmp / "proj").string());
  SmallDisk disk(ledger.eventsDir());
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << disk.why();

  auto service = VorantideService::initialize(tmp / "proj", nullptr);
  // Lines longer than a block: each needs one the full disk cannot give, after filling the rest of
  // the last one, so that a write stops part-way.
  const std::string body(5000, 'b');
  for (int i = 0; i < 3; ++i) service.addTask({.title = "before " + std::to_string(i), .body = body});
  fs::path dayFile;
  for (const auto& entry : fs::directory_iterator(ledger.eventsDir())) dayFile = entry.path();
  const std::string before = contentOf(dayFile);
  fs::path filler = disk.fill();

  int refused = 0;
  for (int i = 0; i < 4; ++i) {
    try {
      service.addTask({.title = "on a full disk " + std::to_string(i), .body = body});
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code(), std::errc::no_space_on_device) << e.what();
      ++refused;
    }
    EXPECT_EQ(contentOf(dayFile), before) << "after attempt " << i;
  }
  EXPECT_EQ(refused, 4);
  EXPECT_EQ(service.listTasks(std::nullopt, std::nullopt).size(), 3u);

  fs::remove(filler);
  TaskID next = service.addTask({.title = "with room again", .body = body});
  EXPECT_EQ(next.rawValue(), "VT-0004");
  EXPECT_EQ(contentOf(dayFile).substr(0, before.size()), before);
  EXPECT_EQ(contentOf(dayFile).back(), '\n');
  ASSERT_NO_THROW(service.rebuildProjection());
  EXPECT_EQ(service.listTasks(std::nullopt, std::nullopt).size(), 4u);
}

} // namespace
} // namespace vorantide::core
