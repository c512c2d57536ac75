#pragma once

// The few things the client library asks of a URL text: does it parse, and its scheme, host and
// port. Kept apart so that Boost.URL stays out of the library's headers.

#include <optional>
#include <string>
#include <string_view>

namespace vorantide::client {

struct URLParts {
  std::optional<std::string> scheme; // as written
  std::optional<std::string> host;   // decoded; none when absent or empty; IPv6 without brackets
  std::optional<int> port;           // none when absent, empty or not a port number (0 to 65535)
};

// Parses a URL or relative reference (RFC 3986). None for the empty text and for text that is no
// URL (a blank, say).
std::optional<URLParts> parseURL(std::string_view text);

} // namespace vorantide::client
