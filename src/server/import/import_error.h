#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace vorantide::server {

// A ledger import that stopped. Errors of the file system (an events path that cannot be listed,
// an event file that cannot be read, is no regular file, is too large or is not UTF-8) are not
// cases of this: they arrive as std::filesystem::filesystem_error.
class ImportError : public std::exception {
public:
  enum class Kind {
    invalidLine,    // file, line, reason
    ledgerNotFound, // path
  };

  // `line` counts the file's non-empty lines from 1; `reason` is the text of the decoder's or
  // the database's error.
  static ImportError invalidLine(std::string file, std::int64_t line, std::string reason);
  // `path` is the events directory that does not exist.
  static ImportError ledgerNotFound(std::string path);

  Kind kind() const { return kind_; }
  const std::string& file() const { return file_; }
  std::int64_t line() const { return line_; }
  const std::string& reason() const { return reason_; }
  const std::string& path() const { return path_; }

  // "Invalid event at <file>:<line> - <reason>" or "Ledger not found at <path>".
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const ImportError& a, const ImportError& b) {
    return a.kind_ == b.kind_ && a.file_ == b.file_ && a.line_ == b.line_ && a.reason_ == b.reason_ &&
           a.path_ == b.path_;
  }

private:
  ImportError(Kind kind, std::string file, std::int64_t line, std::string reason, std::string path);

  Kind kind_;
  std::string file_;
  std::int64_t line_ = 0;
  std::string reason_;
  std::string path_;
  std::string description_;
};

} // namespace vorantide::server
