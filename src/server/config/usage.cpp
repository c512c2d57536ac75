/*
 * Answers the command line before the server starts: the help text, the version line, or the
 * refusal of an argument, with the exit status for each. The help text is put together at each
 * call from the settings table, between a fixed introduction and the exit statuses, so a setting
 * added to the table appears without a change here.
 */
#include "server/config/usage.h"

#include "server/config/server_config.h"

#include <cstdio>

namespace vorantide::server {
namespace {

constexpr std::string_view kIntroduction =
    "Usage: vorantide-server [--help | -h | --version]\n"
    "\n"
    "Serves the Vorantide HTTP JSON API until SIGTERM or SIGINT. It takes no other\n"
    "argument and reads these environment variables (an empty value counts as unset):\n";

constexpr std::string_view kExitStatuses =
    "\n"
    "Exit status:\n"
    "  0  stopped by SIGTERM or SIGINT after answering every request in flight\n"
    "  1  could not start or serve; one line on standard output says why\n"
    "  2  an argument other than the ones above\n"
    "  3  stopped by SIGTERM or SIGINT, but the grace (VORANTIDE_SHUTDOWN_GRACE_SECONDS)\n"
    "     ended with a connection still open, whose requests were then cancelled; or a\n"
    "     second signal came. The systemd unit's Restart=on-failure starts the server\n"
    "     again after 1 or 3, unless systemd itself was stopping it.\n";

constexpr std::size_t kWidth = 80;
constexpr std::string_view kIndent = "      ";

// The text broken into lines of at most kWidth columns (a longer word stands alone), each indented.
void appendWrapped(std::string& out, std::string_view text) {
  // Bytes written on the current line, indent included; 0 means that not even the indent is there
  // yet.
  std::size_t column = 0;
  while (!text.empty()) {
    std::size_t end = text.find(' ');
    std::string_view word = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // The 1 is the space before the word: at column 74 a word of 5 ends exactly at 80 and stays,
    // one of 6 moves to the next line. Without the test for column 0, an overlong first word would
    // leave an empty line above it.
    if (column > 0 && column + 1 + word.size() > kWidth) {
      out += '\n';
      column = 0;
    }
    if (column == 0) {
      out += kIndent;
      column = kIndent.size();
    } else {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
  }
  out += '\n';
}

} // namespace

std::string usageText() {
  std::string out(kIntroduction);
  for (const EnvironmentSetting& setting : environmentSettings()) {
    out += "\n  ";
    out += setting.name;
    out += " (";
    if (setting.max != 0) out += "1 to " + std::to_string(setting.max) + ", ";
    out += setting.required ? std::string("required") : "default: " + fallbackText(setting);
    out += ")\n";
    appendWrapped(out, setting.meaning);
  }
  out += kExitStatuses;
  return out;
}

std::string versionText() { return "vorantide-server " VORANTIDE_VERSION "\n"; }

std::optional<int> answerCommandLine(int argc, const char* const* argv) {
  if (argc <= 1) return std::nullopt;
  std::string_view first = argv[1];
  const bool understood = first == "--help" || first == "-h" || first == "--version";
  if (understood && argc == 2) {
    std::string answer = first == "--version" ? versionText() : usageText();
    std::fputs(answer.c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  // An understood first argument gets here only with argc of 3 or more, so argv[2] exists: "--help
  // x" and "x --help" both name x.
  std::string_view refused = understood ? std::string_view(argv[2]) : first;
  std::string refusal = "vorantide-server: unknown argument \"" + std::string(refused) + "\"; see --help\n";
  std::fputs(refusal.c_str(), stderr);
  std::fflush(stderr);
  return 2;
}

} // namespace vorantide::server
