/*
 * Splits a URL text into scheme, host and port with Boost.URL, copying the parts out so that the
 * result does not depend on the text passed in.
 */
#include "client/url_parts.h"

#include "platform/text/parsing.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace vorantide::client {

std::optional<URLParts> parseURL(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  URLParts parts;
  if (u.has_scheme()) parts.scheme = std::string(u.scheme());
  // An authority may be present with an empty host, which counts as none.
  if (u.has_authority() && !u.encoded_host().empty()) {
    parts.host = u.host_type() == boost::urls::host_type::ipv6 ? std::string(u.host_address()) : std::string(u.host());
  }
  if (u.has_port() && !u.port().empty()) {
    // A port out of range, such as 65536, leaves port empty while the parse as a whole still
    // succeeds.
    auto port = platform::text::parseStrictInt64(u.port());
    if (port && *port >= 0 && *port <= 65535) parts.port = static_cast<int>(*port);
  }
  return parts;
}

} // namespace vorantide::client
