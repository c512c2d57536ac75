#pragma once

#include <exception>
#include <string>

namespace vorantide::client {

// The server answered a request with a status outside 200 to 299 (or, with status -1, the answer
// was no HTTP answer).
class RemoteClientError : public std::exception {
public:
  enum class Kind { requestFailed };

  // requestFailed(statusCode:body:); `body` is the whole body as text ("" when it was not UTF-8).
  RemoteClientError(int statusCode, std::string body);

  Kind kind() const { return Kind::requestFailed; }
  int statusCode() const { return statusCode_; }
  const std::string& body() const { return body_; }

  // "Remote API request failed with status <status>: <body>", the body cut after 500
  // user-perceived characters and then followed by "... (truncated)".
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& errorDescription() const { return message_; }

  friend bool operator==(const RemoteClientError& a, const RemoteClientError& b) {
    return a.statusCode_ == b.statusCode_ && a.body_ == b.body_;
  }

private:
  int statusCode_;
  std::string body_;
  std::string message_;
};

} // namespace vorantide::client
