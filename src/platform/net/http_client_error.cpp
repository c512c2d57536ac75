/*
 * Turns the kind of a failed HTTP request and its detail into the single line that what() returns.
 */
#include "platform/net/http_client_error.h"

namespace vorantide::platform::net {
namespace {

const char* prefix(HttpClientError::Kind kind) {
  switch (kind) {
  case HttpClientError::Kind::unsupportedURL: return "HTTP request refused";
  case HttpClientError::Kind::invalidHeader: return "HTTP request refused";
  case HttpClientError::Kind::connectionFailed: return "HTTP connection failed";
  case HttpClientError::Kind::timedOut: return "HTTP request timed out";
  case HttpClientError::Kind::responseTooLarge: return "HTTP response too large";
  case HttpClientError::Kind::tooManyRedirects: return "HTTP request redirected too often";
  case HttpClientError::Kind::transferFailed: return "HTTP request failed";
  }
  // Reached only by a value outside the enumeration, since each named kind returns above.
  return "HTTP request failed";
}

} // namespace

// The members are initialised in their declared order, so message_ reads kind_ and detail_ after
// both are set.
HttpClientError::HttpClientError(Kind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), message_(std::string(prefix(kind_)) + ": " + detail_) {}

} // namespace vorantide::platform::net
