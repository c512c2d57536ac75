/*
 * Checks that the version is read from a VERSION file in a resource directory beside a given
 * directory, with "0.0.0-dev" standing in when no usable text is there. One test builds that
 * layout by hand, the other looks at the real build output.
 */
#include "core/build_info.h"
#include "core/temp_directory.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vorantide::core {
namespace {

namespace fs = std::filesystem;

TEST(BuildInfoTest, VersionResourceIsTrimmedOrFallsBack) {
  testing::TempDirectory tmp;
  EXPECT_EQ(BuildInfo::versionBeside(tmp.path()), "0.0.0-dev") << "no resource directory";
  fs::create_directories(tmp / "Vorantide_VorantideCore.resources");
  EXPECT_EQ(BuildInfo::versionBeside(tmp.path()), "0.0.0-dev") << "no VERSION file";

  struct Case {
    std::string content, version;
  };
  for (const auto& c : {Case{"1.4.2\n", "1.4.2"}, Case{" \t2.0.0-rc.1\r\n\n", "2.0.0-rc.1"}, Case{"", "0.0.0-dev"},
                        Case{" \n\t", "0.0.0-dev"}, Case{"\xff\xfe", "0.0.0-dev"}}) {
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // versionBeside reads it.
    std::ofstream(tmp / "Vorantide_VorantideCore.resources/VERSION", std::ios::trunc | std::ios::binary) << c.content;
    EXPECT_EQ(BuildInfo::versionBeside(tmp.path()), c.version);
  }
  EXPECT_EQ(BuildInfo::displayVersion(), "Vorantide " + BuildInfo::version());
}

TEST(BuildInfoTest, TheBuildPutsTheResourceBesideTheServer) {
  std::string version = BuildInfo::versionBeside(fs::path(VORANTIDE_SERVER_BINARY).parent_path());
  // Getting the fallback here would mean the build did not place the resource.
  EXPECT_NE(version, BuildInfo::fallbackVersion);
  EXPECT_EQ(version.find_first_of(" \n"), std::string::npos);
}

} // namespace
} // namespace vorantide::core
