#pragma once

#include <optional>
#include <string>

namespace vorantide::client {

// The file-system access through which settings resolution reads the settings file and token
// files. The standard one uses the real file system; tests may derive their own.
class FileAccess {
public:
  virtual ~FileAccess() = default;

  // Whether anything (a file, a directory, ...) stands at the path.
  virtual bool fileExists(const std::string& path) const;
  // The whole contents of the file at the path; none when it cannot be read.
  virtual std::optional<std::string> contents(const std::string& path) const;

  static const FileAccess& standard();
};

} // namespace vorantide::client
