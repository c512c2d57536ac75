/*
 * Resolves a session id to a device path and writes the fixed clear sequence there. clearBadge
 * calls the resolver before the writer and returns quietly when either callable is unset or no
 * path comes back. ttyLookupScript only builds script text and calls neither of them.
 */
#include "core/session/iterm_badge_clearer.h"

#include "platform/fs/file_io.h"

namespace vorantide::core {

namespace {

// The literal begins with a newline, which ends the "set targetID" line that ttyLookupScript puts
// in front of it.
constexpr std::string_view kScriptBody = R"(
tell application "iTerm2"
    repeat with w in windows
        repeat with t in tabs of w
            repeat with s in sessions of t
                if unique ID of s is targetID then
                    return tty of s
                end if
            end repeat
        end repeat
    end repeat
    return ""
end tell)";

static_assert(kScriptBody.size() == 323);
static_assert(ItermBadgeClearer::clearSequence.size() == 23);

} // namespace

ItermBadgeClearer::ItermBadgeClearer()
    : ttyResolver([](const std::string&) { return std::optional<std::string>(); }),
      sequenceWriter(&ItermBadgeClearer::defaultSequenceWriter) {}

ItermBadgeClearer::ItermBadgeClearer(TtyResolver resolver, SequenceWriter writer)
    : ttyResolver(std::move(resolver)), sequenceWriter(std::move(writer)) {}

void ItermBadgeClearer::clearBadge(const std::string& sessionID) const {
  try {
    if (!ttyResolver) return;
    std::optional<std::string> path = ttyResolver(sessionID);
    if (!path || path->empty() || !sequenceWriter) return;
    sequenceWriter(*path, std::string(clearSequence));
  } catch (...) {
    // Clearing a badge is cosmetic: nothing a caller could do about a failure.
  }
}

std::string ItermBadgeClearer::ttyLookupScript(const std::string& sessionID) {
  std::string escaped;
  escaped.reserve(sessionID.size() + 8);
  for (char c : sessionID) {
    // An unescaped quote would end the script's string literal early, and a backslash would alter
    // the character after it: a"b goes in as a\"b.
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  return "set targetID to \"" + escaped + "\"" + std::string(kScriptBody);
}

void ItermBadgeClearer::defaultSequenceWriter(const std::string& path, const std::string& content) {
  try {
    platform::fs::overwriteFile(path, content);
  } catch (...) {
    // A terminal that is gone or refuses the write keeps its badge: nothing more to do.
  }
}

} // namespace vorantide::core
