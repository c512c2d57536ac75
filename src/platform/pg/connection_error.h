#pragma once

#include <exception>
#include <string>

namespace vorantide::platform::pg {

// A failure to reach the database or to keep talking to it. The connection involved, if any, is
// closed, never reused.
class ConnectionError : public std::exception {
public:
  enum class Kind {
    connectFailed,   // resolving, connecting, TLS or authentication failed
    connectTimedOut, // no session within the pool's connect time-out
    connectionLost,  // the connection broke while a request was under way
    requestFailed,   // libpq refused to send or read a request
    poolClosed,      // the client was closed
    poolExhausted,   // no connection came free within the pool's wait limit
  };

  // The detail is libpq's own message (made one line) or our description.
  ConnectionError(Kind kind, std::string detail);

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

  // connectFailed:   could not connect to the database: <detail>
  // connectTimedOut: could not connect to the database: <detail>
  // connectionLost:  lost the database connection: <detail>
  // requestFailed:   database request failed: <detail>
  // poolClosed:      the database client is closed
  // poolExhausted:   no database connection free: <detail>
  const char* what() const noexcept override { return text_.c_str(); }

  friend bool operator==(const ConnectionError& a, const ConnectionError& b) {
    return a.kind_ == b.kind_ && a.detail_ == b.detail_;
  }

private:
  Kind kind_;
  std::string detail_;
  std::string text_;
};

} // namespace vorantide::platform::pg
