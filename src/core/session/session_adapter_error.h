#pragma once

#include <exception>
#include <string>

namespace vorantide::core {

// Failures of an agent-session backend. The cases carry one text each and no message of their
// own; what() only names the case and its text, for logs of the caller.
class SessionAdapterError : public std::exception {
public:
  enum class Kind {
    sessionNotFound, // the text is the session id
    commandFailed,   // a description
    connectionError, // a description
  };

  static SessionAdapterError sessionNotFound(std::string sessionID) {
    return SessionAdapterError(Kind::sessionNotFound, std::move(sessionID));
  }
  static SessionAdapterError commandFailed(std::string description) {
    return SessionAdapterError(Kind::commandFailed, std::move(description));
  }
  static SessionAdapterError connectionError(std::string description) {
    return SessionAdapterError(Kind::connectionError, std::move(description));
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  const char* what() const noexcept override { return text_.c_str(); }

  bool operator==(const SessionAdapterError& other) const { return kind_ == other.kind_ && detail_ == other.detail_; }

private:
  SessionAdapterError(Kind kind, std::string detail);

  Kind kind_;
  std::string detail_;
  std::string text_;
};

} // namespace vorantide::core
