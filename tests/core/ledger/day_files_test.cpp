// The one reader of day files, shared by the projection's replay and the server's import: what
// counts as a line, and which files are refused before anything is read.

#include "core/ledger/day_files.h"
#include "core/temp_directory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace vorantide::core {
namespace {

namespace fs = std::filesystem;
using testing::TempDirectory;

// Replaces earlier content, and the temporary stream closes before the function returns, so a read
// that follows sees the whole text.
void write(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Copies the lines into strings, so the result stays valid once the DayFileText is gone.
std::vector<std::string> linesOf(const DayFileText& file) { return {file.lines.begin(), file.lines.end()}; }

TEST(DayFiles, LinesLoseTheCarriageReturnBeforeTheirLineFeedAndEmptyOnesAreDropped) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> lines;
  };
  // Just one carriage return directly before a line feed is removed, and emptiness is judged after
  // that: "\r\n" yields no line, while " \n" yields a blank one. In "a\nb\r" the last line has no
  // line feed, so it keeps its carriage return.
  const Case cases[] = {
      {"line feeds", "a\nb\n", {"a", "b"}},
      {"carriage return and line feed", "a\r\nb\r\n", {"a", "b"}},
      {"no final line feed", "a\nb", {"a", "b"}},
      {"a final carriage return without line feed stays", "a\nb\r", {"a", "b\r"}},
      {"empty lines, also once the carriage return is gone", "\n\r\na\n\n\r\n", {"a"}},
      {"a line of blanks stays", "a\n \n", {"a", " "}},
      {"a carriage return inside a line stays", "a\rb\n", {"a\rb"}},
      {"nothing", "", {}},
  };
  TempDirectory dir;
  for (const Case& c : cases) {
    fs::path path = dir.path() / "2025-01-01.jsonl";
    write(path, c.text);
    EXPECT_EQ(linesOf(*readDayFile(path)), c.lines) << c.what;
    // Both ways in must agree, so the same text goes through the file reader and through the
    // splitter. The views are copied while c.text, which they may point into, is alive.
    std::vector<std::string_view> split = splitDayFileLines(c.text);
    EXPECT_EQ(std::vector<std::string>(split.begin(), split.end()), c.lines) << c.what;
  }
}

// Each refusal must carry its own error code, the path and a readable reason. The FIFO matters
// most: opening one for reading normally blocks until a writer appears, so a reader without this
// check could hang.
TEST(DayFiles, FilesThatAreNotReadableDayFilesAreRefusedBeforeAnyRead) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::errc code;
    std::string text; // part of the error's text
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, std::errc::no_such_file_or_directory, "Cannot open the event file"},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, std::errc::invalid_argument,
       "not a regular file"},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }, std::errc::invalid_argument,
       "not a regular file"},
      {"larger than the limit", [](const fs::path& p) { write(p, std::string(65, 'x')); }, std::errc::file_too_large,
       "larger than 64 bytes"},
      {"not UTF-8", [](const fs::path& p) { write(p, "{\"title\":\"\xff\"}\n"); }, std::errc::illegal_byte_sequence,
       "not valid UTF-8"},
  };
  for (const Case& c : cases) {
    // A new directory for each case, since the file name is the same and a FIFO or directory left
    // by one case would get in the way of the next.
    TempDirectory dir;
    fs::path path = dir.path() / "2025-01-01.jsonl";
    c.make(path);
    try {
      // The small limit lets 65 bytes stand for an oversized file. The badly encoded line is
      // shorter than 64 bytes, so it is refused for its encoding and not its size.
      readDayFile(path, 64);
      ADD_FAILURE() << c.what << ": read";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code(), std::make_error_code(c.code)) << c.what;
      EXPECT_EQ(e.path1(), path) << c.what;
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.what << ": " << e.what();
    }
  }
  TempDirectory dir;
  // The limit is inclusive: 64 bytes are read, while the 65 above were refused.
  write(dir.path() / "2025-01-01.jsonl", std::string(64, 'x'));
  EXPECT_EQ(readDayFile(dir.path() / "2025-01-01.jsonl", 64)->text.size(), 64u) << "the limit itself is read";
}

// The extension match is case-sensitive and must be at the end of the name, and subdirectories are
// not entered. Hidden files do count, and ".hidden.jsonl" comes first because "." sorts before the
// digits.
TEST(DayFiles, ListedInNameOrderWithTheExactExtensionOnly) {
  TempDirectory dir;
  for (const char* name :
       {"2025-01-02.jsonl", "2025-01-01.jsonl", ".hidden.jsonl", "notes.txt", "x.jsonl.bak", "2024-12-31.JSONL"}) {
    write(dir.path() / name, "");
  }
  fs::create_directory(dir.path() / "sub");
  write(dir.path() / "sub" / "2025-01-03.jsonl", "");
  std::vector<std::string> names;
  // The files were created out of order, so the expected sequence shows that the listing sorts
  // them.
  for (const fs::path& p : listDayFiles(dir.path())) names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden.jsonl", "2025-01-01.jsonl", "2025-01-02.jsonl"}));
  EXPECT_THROW(listDayFiles(dir.path() / "missing"), fs::filesystem_error);
  // The system would stop reading the path at the NUL, at the directory just listed.
  const fs::path withNul = dir.path().native() + std::string("\0/events", 8);
  try {
    listDayFiles(withNul);
    ADD_FAILURE() << "a path holding NUL was listed";
  } catch (const fs::filesystem_error& e) {
    // The path must be reported as not existing, and not be shortened to the directory before the
    // NUL, which does exist.
    EXPECT_EQ(e.code(), std::make_error_code(std::errc::no_such_file_or_directory));
  }
}

} // namespace
} // namespace vorantide::core
