/*
 * Reads the real file system and reports a failed read as no value instead of an exception.
 */
#include "client/file_access.h"

#include "platform/fs/file_io.h"

#include <sys/stat.h>

namespace vorantide::client {

bool FileAccess::fileExists(const std::string& path) const {
  struct stat info {};
  // stat follows symbolic links, so a dangling link counts as missing.
  return ::stat(path.c_str(), &info) == 0;
}

std::optional<std::string> FileAccess::contents(const std::string& path) const {
  try {
    return platform::fs::readWholeFile(path);
  } catch (const std::filesystem::filesystem_error&) {
    return std::nullopt;
  }
}

const FileAccess& FileAccess::standard() {
  static const FileAccess access;
  return access;
}

} // namespace vorantide::client
