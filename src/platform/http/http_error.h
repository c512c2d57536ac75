#pragma once

#include <exception>
#include <string>

namespace vorantide::platform::http {

// A refusal with a status and a message for the client; the server answers it as
// {"error":{"message":"..."}} with that status. Every other exception becomes a 500 with an
// empty body.
class HttpError : public std::exception {
public:
  HttpError(int status, std::string message);

  int status() const { return status_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const HttpError& a, const HttpError& b) {
    return a.status_ == b.status_ && a.message_ == b.message_;
  }

private:
  int status_;
  std::string message_;
};

} // namespace vorantide::platform::http
