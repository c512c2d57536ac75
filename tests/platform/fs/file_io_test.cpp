/*
 * Checks atomic writes, exclusive creation and whole-file reads against a real file system. Tests
 * work in a fresh TempDir, run the operation on a path below it, and judge the outcome from
 * outside through contentOf, modeOf and names, which rely on the standard library and stat.
 * Expected failures pass through fileErrorOf, which turns the thrown error into a value that can
 * be compared with a std::errc condition.
 */
#include "platform/fs/file_io.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vorantide::platform::fs {
namespace {

namespace stdfs = std::filesystem;

class TempDir {
public:
  TempDir() {
    std::string pattern = (stdfs::temp_directory_path() / "vorantide-fs-XXXXXX").string();
    // mkdtemp writes the generated name over the X's in place, so it needs the string's own
    // mutable buffer, and path_ may be set only afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // With an error_code remove_all reports failure without throwing filesystem_error, which must
    // not escape a destructor. A failed cleanup is ignored.
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  // A copy would delete the directory while the other object still used it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  stdfs::path operator/(const std::string& name) const { return path_ / name; }

  // The names in the directory: what an operation left behind.
  std::set<std::string> names() const {
    std::set<std::string> found;
    // Lists direct entries only, without descending. The set makes comparisons independent of the
    // order in which the directory is read.
    for (const auto& entry : stdfs::directory_iterator(path_)) found.insert(entry.path().filename().string());
    return found;
  }

private:
  stdfs::path path_;
};

// Sets the process umask for one scope.
class Umask {
public:
  // umask returns the mask it replaces, so one call both sets the new one and saves the old. The
  // mask belongs to the whole process, so other threads creating files during the scope are
  // affected too.
  explicit Umask(::mode_t mask) : previous_(::umask(mask)) {}
  ~Umask() { ::umask(previous_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

private:
  ::mode_t previous_;
};

// Keeps the permission, setuid, setgid and sticky bits and drops the file type. A failed stat
// gives 0, which matches no mode expected below.
unsigned modeOf(const stdfs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A file that cannot be opened reads as empty, so this alone does not tell a missing file from an
// empty one.
std::string contentOf(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The error code of the filesystem_error that `call` throws, none when it throws nothing.
template <class F>
std::optional<std::error_code> fileErrorOf(F&& call) {
  // Exceptions of other types pass through and fail the test.
  try {
    call();
  } catch (const std::filesystem::filesystem_error& e) {
    return e.code();
  }
  return std::nullopt;
}

TEST(FileIOTest, AnAtomicWriteReplacesTheFileWithTheAskedModeAndLeavesNothingElse) {
  struct Case {
    const char* name;
    ::mode_t umask;
    FileMode mode;
    unsigned expected;
  };
  // The standard results are what 0666 leaves under each mask: 0644 with 022 and 0600 with 077. An
  // exact mode must come out the same whatever the mask.
  const Case cases[] = {
      {"standard, usual umask", 022, FileMode::standard(), 0644},
      {"standard, private umask", 077, FileMode::standard(), 0600},
      {"exact, permissive umask", 0, FileMode::exactly(0600), 0600},
      // Creation alone would give 0400 here: the owner could no longer write it.
      {"exact, umask taking the owner's write bit", 0277, FileMode::exactly(0600), 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const stdfs::path target = dir / "settings.json";
    // The longer old content would leave a visible tail if the new bytes were merely written over
    // it.
    writeFileAtomically(target, "old content that is longer than the new");
    {
      // The mask covers just the write under test and is restored before the checks.
      Umask mask(c.umask);
      writeFileAtomically(target, "new", c.mode);
    }
    EXPECT_EQ(contentOf(target), "new");
    EXPECT_EQ(modeOf(target), c.expected);
    EXPECT_EQ(dir.names(), std::set<std::string>{"settings.json"}) << "no temporary file stays behind";
  }
}

TEST(FileIOTest, AFailedAtomicWriteLeavesTheTargetAsItWasAndNoTemporaryFile) {
  struct Case {
    const char* name;
    const char* target; // below the temporary directory
    std::errc expected;
  };
  const Case cases[] = {
      {"a directory stands at the target", "occupied", std::errc::is_a_directory},
      {"the target's directory is missing", "missing/settings.json", std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Created in both cases: in the first it is the target itself, in the second a bystander that
    // must survive. The file inside shows that the directory was not emptied or replaced.
    stdfs::create_directory(dir / "occupied");
    std::ofstream(dir / "occupied" / "inside", std::ios::binary) << "kept";

    auto error = fileErrorOf([&] { writeFileAtomically(dir / c.target, "data"); });
    ASSERT_TRUE(error) << "the failure is the layer's one error type";
    EXPECT_EQ(*error, c.expected);
    EXPECT_EQ(dir.names(), std::set<std::string>{"occupied"});
    EXPECT_EQ(contentOf(dir / "occupied" / "inside"), "kept");
  }
}

TEST(FileIOTest, ExclusiveCreationNeverReplacesWhatStandsThere) {
  struct Case {
    const char* name;
    // The lambdas in the table capture nothing, so they convert to this plain function pointer.
    void (*prepare)(const stdfs::path& target);
    bool created;
  };
  const Case cases[] = {
      {"nothing there", [](const stdfs::path&) {}, true},
      {"a file", [](const stdfs::path& t) { std::ofstream(t, std::ios::binary) << "theirs"; }, false},
      {"a directory", [](const stdfs::path& t) { stdfs::create_directory(t); }, false},
      {"a dangling symbolic link", [](const stdfs::path& t) { stdfs::create_symlink("nowhere", t); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const stdfs::path target = dir / "lock";
    c.prepare(target);
    // symlink_status does not follow links, so the dangling link shows as a link here, where
    // status would report nothing found.
    const auto before = stdfs::symlink_status(target).type();
    // is_regular_file does follow links, so it is false for the dangling one and content is read
    // for the plain file alone.
    const std::string theirs = stdfs::is_regular_file(target) ? contentOf(target) : "";

    EXPECT_EQ(createFileExclusively(target, R"({"pid":1,"timestamp":2.5})"), c.created);
    if (c.created) {
      EXPECT_EQ(contentOf(target), R"({"pid":1,"timestamp":2.5})");
    } else {
      EXPECT_EQ(stdfs::symlink_status(target).type(), before);
      if (stdfs::is_regular_file(target)) {
        EXPECT_EQ(contentOf(target), theirs);
      }
    }
    EXPECT_EQ(dir.names(), std::set<std::string>{"lock"}) << "no temporary file stays behind";
  }
}

TEST(FileIOTest, ReadsWholeFilesAndNamesWhatFailed) {
  TempDir dir;
  // Several reads' worth, with NUL and non-ASCII bytes, so that a short or text-mode read shows.
  std::string big;
  // Since 7 and 256 share no factor, each run of 256 steps yields every byte value once: 0, 7, 14
  // and so on.
  for (int i = 0; i < 100'000; ++i) big += static_cast<char>(i * 7 % 256);
  std::ofstream(dir / "big", std::ios::binary) << big;
  std::ofstream(dir / "empty", std::ios::binary).close();
  EXPECT_EQ(readWholeFile(dir / "big"), big);
  EXPECT_EQ(readWholeFile(dir / "empty"), "");

  try {
    readWholeFile(dir / "absent");
    ADD_FAILURE() << "a missing file reads";
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(e.path1(), dir / "absent");
  }
  stdfs::create_directory(dir / "folder");
  // On Linux a directory can be opened for reading and fails only at the first read, so an error
  // at that later step has to be reported as well.
  auto error = fileErrorOf([&] { readWholeFile(dir / "folder"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, std::errc::is_a_directory);
}

} // namespace
} // namespace vorantide::platform::fs
