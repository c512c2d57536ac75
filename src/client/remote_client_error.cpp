/*
 * Builds the message once at construction and shortens only that text; body() keeps the whole
 * answer.
 */
#include "client/remote_client_error.h"

#include "platform/text/unicode.h"

namespace vorantide::client {
namespace {

constexpr std::size_t kShownCharacters = 500;

} // namespace

RemoteClientError::RemoteClientError(int statusCode, std::string body)
    : statusCode_(statusCode), body_(std::move(body)) {
  message_ = "Remote API request failed with status " + std::to_string(statusCode_) + ": ";
  // Counting graphemes keeps the cut from splitting a character; a body of exactly 500 is shown
  // whole.
  if (platform::text::graphemeCount(body_) > kShownCharacters) {
    message_ += platform::text::prefixGraphemes(body_, kShownCharacters) + "... (truncated)";
  } else {
    message_ += body_;
  }
}

} // namespace vorantide::client
