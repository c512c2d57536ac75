#pragma once

// Removes the badge that the terminal program iTerm2 draws over a terminal session: the
// badge-format escape sequence with an empty format is written to the session's terminal device.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorantide::core {

struct ItermBadgeClearer {
  // Finds the terminal device (a path) of a terminal-session id.
  using TtyResolver = std::function<std::optional<std::string>(const std::string& sessionID)>;
  // Writes content into the file at a path.
  using SequenceWriter = std::function<void(const std::string& path, const std::string& content)>;

  // ESC "]1337;SetBadgeFormat=" BEL: an empty badge format, 23 bytes.
  static constexpr std::string_view clearSequence{"\x1b]1337;SetBadgeFormat=\x07", 23};

  // Resolves no session (so clears nothing) and writes with defaultSequenceWriter.
  ItermBadgeClearer();
  ItermBadgeClearer(TtyResolver ttyResolver, SequenceWriter sequenceWriter);

  // Writes clearSequence to the session's device when the resolver names one (not empty).
  // Never fails: failures of the resolver or the writer are swallowed.
  void clearBadge(const std::string& sessionID) const;

  // The script text that asks iTerm2 for the tty of the session whose unique ID is `sessionID`
  // (an empty text when none matches). The id is escaped for the script's string literal.
  static std::string ttyLookupScript(const std::string& sessionID);

  // Opens the path for writing without making it the controlling terminal (O_NOCTTY) and writes
  // the content directly, not through a temporary file; every failure is ignored.
  static void defaultSequenceWriter(const std::string& path, const std::string& content);

  TtyResolver ttyResolver;
  SequenceWriter sequenceWriter;
};

} // namespace vorantide::core
