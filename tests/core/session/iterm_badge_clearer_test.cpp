/*
 * Checks the badge clearer from its fixed bytes to its default file writer. A resolver lambda
 * turns a session id into an optional device path and a writer lambda records what would be sent,
 * so the rules for clearing are tested without a terminal. A later test puts the default writer
 * and a temporary file in their place. The lookup script is compared as text and is not run.
 */
#include "core/session/iterm_badge_clearer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

using vorantide::core::ItermBadgeClearer;

TEST(ItermBadgeClearerTest, ClearSequenceBytes) {
  // One escape byte, 21 characters of text and one bell byte make the 23 bytes. Nothing stands
  // between the equals sign and the bell, so the format being set is empty.
  const std::string expected = std::string("\x1b") + "]1337;SetBadgeFormat=" + "\x07";
  EXPECT_EQ(ItermBadgeClearer::clearSequence, expected);
  EXPECT_EQ(ItermBadgeClearer::clearSequence.size(), 23u);
}

TEST(ItermBadgeClearerTest, WritesOnlyWhenTheResolverNamesADevice) {
  struct Case {
    const char* what;
    ItermBadgeClearer::TtyResolver resolver;
    // Expected path and text pairs in call order; an empty list means the writer must not be
    // called.
    std::vector<std::pair<std::string, std::string>> writes;
  };
  const std::string seq(ItermBadgeClearer::clearSequence);
  // An absent path and an empty one both count as no device. The third row builds its path from
  // the id, which also shows that the id reaches the resolver unchanged.
  const std::vector<Case> cases = {
      {"none", [](const std::string&) { return std::optional<std::string>(); }, {}},
      {"empty text", [](const std::string&) { return std::optional<std::string>(""); }, {}},
      {"a path",
       [](const std::string& id) { return std::optional<std::string>("/dev/ttys-" + id); },
       {{"/dev/ttys-w0t0p0", seq}}},
      {"a failing resolver",
       [](const std::string&) -> std::optional<std::string> { throw std::runtime_error("x"); },
       {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> writes;
    ItermBadgeClearer clearer(c.resolver,
                              [&](const std::string& p, const std::string& s) { writes.emplace_back(p, s); });
    EXPECT_NO_THROW(clearer.clearBadge("w0t0p0")) << c.what;
    EXPECT_EQ(writes, c.writes) << c.what;
  }
  // The default clearer resolves nothing, so it never writes.
  ItermBadgeClearer byDefault;
  EXPECT_EQ(byDefault.ttyResolver("w0t0p0"), std::nullopt);
  EXPECT_NO_THROW(byDefault.clearBadge("w0t0p0"));
}

TEST(ItermBadgeClearerTest, DefaultWriterWritesDirectlyAndIgnoresFailures) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorantide-badge-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  std::filesystem::path dir = pattern;
  auto file = dir / "tty";
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the clearer opens it. A writer that failed to truncate would leave its tail behind the 23
  // bytes.
  std::ofstream(file) << "previous content that is longer than the sequence";

  ItermBadgeClearer clearer([&](const std::string&) { return std::optional<std::string>(file.string()); },
                            &ItermBadgeClearer::defaultSequenceWriter);
  clearer.clearBadge("s");
  std::stringstream content;
  content << std::ifstream(file).rdbuf();
  EXPECT_EQ(content.str(), ItermBadgeClearer::clearSequence);

  EXPECT_NO_THROW(ItermBadgeClearer::defaultSequenceWriter((dir / "missing" / "tty").string(), "x"));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  std::filesystem::remove_all(dir);
}

TEST(ItermBadgeClearerTest, LookupScriptText) {
  const std::string body = "\ntell application \"iTerm2\"\n"
                           "    repeat with w in windows\n"
                           "        repeat with t in tabs of w\n"
                           "            repeat with s in sessions of t\n"
                           "                if unique ID of s is targetID then\n"
                           "                    return tty of s\n"
                           "                end if\n"
                           "            end repeat\n"
                           "        end repeat\n"
                           "    end repeat\n"
                           "    return \"\"\n"
                           "end tell";
  struct Case {
    std::string id;
    std::string firstLine;
  };
  // The third id, a backslash and then a quote, must become three backslashes and a quote.
  // Escaping quotes before backslashes would double the added backslash too and give four.
  for (const auto& c : {Case{"abc", R"(set targetID to "abc")"}, Case{R"(a"b\c)", R"(set targetID to "a\"b\\c")"},
                        Case{R"(\")", R"(set targetID to "\\\"")"}, Case{"", R"(set targetID to "")"}}) {
    EXPECT_EQ(ItermBadgeClearer::ttyLookupScript(c.id), c.firstLine + body) << c.id;
  }
}
