#pragma once

#include <exception>
#include <string>

namespace vorantide::platform::json {

// Why a JSON text did not decode into a value. The path is the chain of keys from the top down
// to the failing value joined by "." (array positions as their index); empty at the top.
class DecodingError : public std::exception {
public:
  enum class Kind {
    typeMismatch,  // a value of the wrong JSON type (or text that is not a date where one is due)
    valueNotFound, // null where a value is required
    keyNotFound,   // a required key is missing
    dataCorrupted, // not JSON at all (path empty), or a value that names no case of its type
  };

  DecodingError(Kind kind, std::string path, std::string detail);

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  // typeMismatch: the expected type's name; keyNotFound: the missing key; dataCorrupted: the
  // reader's description; valueNotFound: the expected type's name.
  const std::string& detail() const { return detail_; }

  // typeMismatch:  Type mismatch for `<path>` key, expected `<type>` type.
  // valueNotFound: Value not found for `<path>` key.
  // keyNotFound:   Coding key `<key>` not found.
  // dataCorrupted: The given data was not valid input: <description>   (at the top)
  //                Data corrupted at `<path>`: <description>              (below it)
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }

  // The same error, its text followed by where the input was found: "<text> (<context>)", for
  // a caller that decodes one piece of a larger file. Kind, path and detail stay as they were.
  DecodingError within(const std::string& context) const {
    DecodingError copy = *this;
    copy.message_ += " (" + context + ")";
    return copy;
  }

  friend bool operator==(const DecodingError& a, const DecodingError& b) {
    return a.kind_ == b.kind_ && a.path_ == b.path_ && a.detail_ == b.detail_;
  }

private:
  Kind kind_;
  std::string path_;
  std::string detail_;
  std::string message_;
};

} // namespace vorantide::platform::json
