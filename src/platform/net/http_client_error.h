#pragma once

#include <exception>
#include <string>

namespace vorantide::platform::net {

// Why an outbound request got no HTTP answer. A response with any status is not an error of
// this layer. Messages never contain the request's URL, headers or body, which may carry secrets.
class HttpClientError : public std::exception {
public:
  enum class Kind {
    unsupportedURL,   // not an absolute http(s) URL with a host, refused before any connection
    invalidHeader,    // a header name or value that would split the request, refused before sending
    connectionFailed, // name look-up or connection (to the server or the proxy) failed
    timedOut,         // the connect or the whole-request time-out passed
    responseTooLarge, // the body grew past the configured cap
    tooManyRedirects, // more redirects than allowed
    transferFailed,   // any other failure of the exchange (TLS, protocol, I/O)
  };

  HttpClientError(Kind kind, std::string detail);

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "<what happened>: <detail>", e.g. "HTTP request timed out: ..."
  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const HttpClientError& a, const HttpClientError& b) {
    return a.kind_ == b.kind_ && a.detail_ == b.detail_;
  }

private:
  Kind kind_;
  std::string detail_;
  std::string message_;
};

} // namespace vorantide::platform::net
