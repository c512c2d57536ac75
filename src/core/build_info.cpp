/*
 * Follows the running executable to its directory, reads the version text beside it and keeps the
 * answer for the process; text that is not UTF-8 counts as missing.
 */
#include "core/build_info.h"

#include "platform/text/unicode.h"

#include <fstream>
#include <sstream>
#include <system_error>

namespace vorantide::core {

std::string BuildInfo::versionBeside(const std::filesystem::path& directory) {
  std::ifstream in(directory / resourceDirectoryName / "VERSION", std::ios::binary);
  if (!in) return std::string(fallbackVersion);
  std::ostringstream content;
  // An empty file leaves content empty and so reaches the fallback through the version.empty()
  // check.
  content << in.rdbuf();
  if (in.bad()) return std::string(fallbackVersion);
  std::string text = content.str();
  if (!platform::text::isValidUTF8(text)) return std::string(fallbackVersion);
  std::string version = platform::text::trimWhitespace(text);
  return version.empty() ? std::string(fallbackVersion) : version;
}

const std::string& BuildInfo::version() {
  static const std::string value = [] {
    std::error_code ec;
    // The link leads to the real executable, so a start through a symbolic link still looks beside
    // the real file.
    auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::string(fallbackVersion);
    return versionBeside(executable.parent_path());
  }();
  return value;
}

std::string BuildInfo::displayVersion() { return std::string(productName) + " " + version(); }

} // namespace vorantide::core
