#pragma once

#include <exception>
#include <string>

namespace vorantide::platform::sqlite {

// Every failure of the SQLite layer. `code` is SQLite's extended result code for `Kind::sqlite`
// (SQLITE_CONSTRAINT_FOREIGNKEY, SQLITE_READONLY, ...) and 0 otherwise.
class DatabaseError : public std::exception {
public:
  enum class Kind {
    sqlite,    // SQLite refused the statement, the file or the transaction
    decoding,  // a column could not be read as the type asked for (NULL, wrong storage class, bad date)
    reentrant, // read/write called from inside an operation on the same connection
  };

  DatabaseError(Kind kind, int code, std::string message);

  Kind kind() const noexcept { return kind_; }
  int code() const noexcept { return code_; }
  // The primary result code (SQLITE_CONSTRAINT for every constraint failure, say).
  int primaryCode() const noexcept { return code_ & 0xff; }
  const std::string& message() const noexcept { return message_; }

  const char* what() const noexcept override { return text_.c_str(); }

  bool operator==(const DatabaseError& other) const {
    return kind_ == other.kind_ && code_ == other.code_ && message_ == other.message_;
  }

private:
  Kind kind_;
  int code_;
  std::string message_;
  std::string text_;
};

} // namespace vorantide::platform::sqlite
