/*
 * Checks level lookup, the shape of a written log line and the quoting of metadata values. The
 * sink is replaced by one that collects lines in memory, so the output can be inspected.
 */
#include "platform/log/logger.h"

#include <gtest/gtest.h>

namespace vorantide::platform::log {
namespace {

TEST(LoggerTest, LevelsByExactName) {
  EXPECT_EQ(levelFromName("notice"), Level::notice);
  EXPECT_EQ(levelFromName("critical"), Level::critical);
  EXPECT_FALSE(levelFromName("INFO").has_value());
  EXPECT_FALSE(levelFromName("warn").has_value());
}

TEST(LoggerTest, WritesOneLinePerEntryAndNoValueCanForgeALine) {
  std::vector<std::string> lines;
  // The sink refers to the local `lines`, so it has to be reset before this test returns.
  setSink([&](std::string_view line) { lines.emplace_back(line); });
  Logger logger("VorantideServer", Level::info);
  logger.debug("hidden");
  logger.withMetadata({{"request.id", "abc"}})
      .error("Unhandled request error", {{"error.detail", "bad\nerror info fake=1"}, {"path", "/v1/tasks"}});
  resetSink();

  ASSERT_EQ(lines.size(), 1u);
  const auto& line = lines[0];
  // The first newline being the last character proves that the line break inside error.detail was
  // escaped.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_NE(line.find("error [VorantideServer] Unhandled request error request.id=abc "
                      "error.detail=\"bad\\nerror info fake=1\" path=/v1/tasks"),
            std::string::npos)
      << line;
}

TEST(LoggerTest, EscapesControlCharactersQuotesAndEmptyValues) {
  EXPECT_EQ(escapeValue("plain"), "plain");
  EXPECT_EQ(escapeValue(""), "\"\"");
  EXPECT_EQ(escapeValue("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // A control character becomes a hex escape, and the value then gets quotes as well.
  EXPECT_EQ(escapeValue("\x1b[31m"), "\"\\x1b[31m\"");
}

} // namespace
} // namespace vorantide::platform::log
