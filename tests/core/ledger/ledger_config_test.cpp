/*
 * Checks how a ledger directory is found and created beside a project directory. The fixture lays
 * out a project and a ready ledger under one temporary root, and the discovery tests resolve
 * various spellings of the project path against it. The failure test adds broken layouts next to
 * that tree, while the bootstrap test builds a tree of its own and then confirms that discovery
 * agrees with it.
 */
#include "core/ledger/ledger_config.h"
#include "core/ledger/ledger_error.h"
#include "core/temp_directory.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vorantide::core {
namespace {

namespace fs = std::filesystem;
using testing::TempDirectory;
using testing::WorkingDirectory;

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream creates the file, or empties an existing one, and closes it at the end of
// the statement.
void touch(const fs::path& path) { std::ofstream(path).flush(); }

class LedgerConfigTest : public ::testing::Test {
protected:
  // <tmp>/home/proj beside <tmp>/home/vorantide-data
  void SetUp() override {
    fs::create_directories(tmp_ / "home/proj");
    fs::create_directories(tmp_ / "home/vorantide-data/.vorantide");
    touch(tmp_ / "home/vorantide-data/.vorantide/config.json"); // empty is enough
    touch(tmp_ / "home/proj/notes.txt");
  }

  TempDirectory tmp_;
};

TEST_F(LedgerConfigTest, DiscoverFindsTheSiblingOfTheNamedPath) {
  std::string root = (tmp_ / "home/vorantide-data").string();
  struct Case {
    std::string path;
    fs::path cwd;
  };
  // An empty path and "." both stand for the working directory. The trailing slash must not count
  // as a further path component, or the sibling would be sought inside proj. "proj/../proj/./"
  // from home must likewise come down to home/proj, which gives home/vorantide-data.
  for (const auto& c :
       {Case{"", tmp_ / "home/proj"}, Case{".", tmp_ / "home/proj"}, Case{(tmp_ / "home/proj").string(), tmp_.path()},
        Case{(tmp_ / "home/proj").string() + "/", tmp_.path()}, Case{"proj", tmp_ / "home"},
        Case{"proj/../proj/./", tmp_ / "home"}}) {
    WorkingDirectory cwd(c.cwd);
    LedgerConfig config = LedgerConfig::discover(c.path);
    EXPECT_EQ(config.ledgerRoot, root) << "\"" << c.path << "\" from " << c.cwd;
  }
  LedgerConfig config = LedgerConfig::discover((tmp_ / "home/proj").string());
  EXPECT_EQ(config.eventsDir(), root + "/events");
  EXPECT_EQ(config.tasksDir(), root + "/tasks/bugs");
  EXPECT_EQ(config.artifactsDir(), root + "/artifacts");
  EXPECT_EQ(config.metadataDir(), root + "/.vorantide");
}

TEST_F(LedgerConfigTest, DiscoverFailures) {
  // A path naming a file looks beside the file, in the directory that holds it.
  std::string besideFile = (tmp_ / "home/proj/vorantide-data").string();
  // The fixture's valid ledger lies one level further up and must not be picked. The lambda turns
  // the thrown error into a value, so that it can be compared whole.
  EXPECT_EQ(
      [&] {
        try {
          LedgerConfig::discover((tmp_ / "home/proj/notes.txt").string());
        } catch (const LedgerError& e) {
          return e;
        }
        // Reached when nothing is thrown; the differing message makes the comparison fail.
        return LedgerError::notFound("nothing thrown");
      }(),
      LedgerError::notFound("vorantide-data repository not found at " + besideFile));

  // The data directory as a plain file.
  fs::create_directories(tmp_ / "other/proj");
  touch(tmp_ / "other/vorantide-data");
  try {
    LedgerConfig::discover((tmp_ / "other/proj").string());
    ADD_FAILURE() << "found a ledger in a plain file";
  } catch (const LedgerError& e) {
    // A plain file in the ledger's place counts as not found, not as an invalid ledger.
    EXPECT_EQ(e.kind(), LedgerError::Kind::notFound);
    EXPECT_EQ(std::string(e.what()),
              "Ledger not found: vorantide-data repository not found at " + (tmp_ / "other/vorantide-data").string());
  }

  // A directory without its config file.
  fs::create_directories(tmp_ / "bare/proj");
  fs::create_directories(tmp_ / "bare/vorantide-data/.vorantide");
  std::string configPath = (tmp_ / "bare/vorantide-data/.vorantide/config.json").string();
  try {
    LedgerConfig::discover((tmp_ / "bare/proj").string());
    ADD_FAILURE() << "accepted a ledger without config.json";
  } catch (const LedgerError& e) {
    EXPECT_EQ(e, LedgerError::invalidLedger("Missing .vorantide/config.json at " + configPath));
    EXPECT_EQ(std::string(e.what()), "Invalid ledger: Missing .vorantide/config.json at " + configPath);
  }
  // Its presence is all that counts, even as a directory.
  fs::create_directories(configPath);
  EXPECT_NO_THROW(LedgerConfig::discover((tmp_ / "bare/proj").string()));
}

TEST_F(LedgerConfigTest, BootstrapTwiceKeepsTheFirstConfig) {
  std::string project = (tmp_ / "fresh/proj").string();
  // The test never makes fresh/proj itself.
  LedgerConfig first = LedgerConfig::bootstrapSibling(project);
  EXPECT_EQ(first.ledgerRoot, (tmp_ / "fresh/vorantide-data").string());
  for (const auto& dir : {first.eventsDir(), first.tasksDir(), first.artifactsDir(), first.metadataDir()}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  }
  std::string config = first.metadataDir() + "/config.json";
  EXPECT_EQ(contentOf(config), "{\"version\":1}\n");
  // Thirteen characters of JSON plus the line feed.
  EXPECT_EQ(fs::file_size(config), 14u);

  // The stream closes at the end of the statement, so the edit is on disk before the second
  // bootstrap looks. A bootstrap that rewrote the file would lose "edited".
  std::ofstream(config, std::ios::trunc) << "{\"version\":1,\"edited\":true}";
  LedgerConfig second = LedgerConfig::bootstrapSibling(project);
  EXPECT_EQ(second, first);
  EXPECT_EQ(contentOf(config), "{\"version\":1,\"edited\":true}");
  EXPECT_EQ(LedgerConfig::discover(project), first);
  // Nothing but the config file was left in the metadata directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(first.metadataDir()), fs::directory_iterator()), 1);
}

} // namespace
} // namespace vorantide::core
