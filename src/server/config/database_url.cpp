#include "server/config/database_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace vorantide::server {
namespace {

// Who and where a URL that names no user or no database connects to.
constexpr const char* kDefaultUser = "vorantide";
constexpr const char* kDefaultDatabase = "vorantide";

} // namespace

std::string maskDatabaseURL(std::string_view value) {
  std::size_t at = value.rfind('@');
  if (at == std::string_view::npos) return std::string(value);
  // Only a "//" before that "@" opens the user information: one after it (in the path) must not
  // leave a "user:password@" in front of it unmasked.
  std::size_t start = value.substr(0, at).find("//");
  start = start == std::string_view::npos ? 0 : start + 2;
  std::size_t colon = value.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(value);
  // Masks from the first ":" of the user information to the last "@" of the whole text: when
  // the password holds an unencoded "@" or "/", the URL's own split would show part of it.
  std::string masked(value.substr(0, colon + 1));
  masked += "***";
  masked += value.substr(at);
  return masked;
}

platform::pg::ConnectionSettings parseDatabaseURL(std::string_view value) {
  auto parsed = boost::urls::parse_uri(value);
  if (!parsed) throw InvalidDatabaseURL(maskDatabaseURL(value));
  boost::urls::url_view url = *parsed;
  if (!url.has_authority() || url.encoded_host_address().empty()) throw InvalidDatabaseURL(maskDatabaseURL(value));
  // The URL parser stops a port at its first non-digit and takes the rest for a path without a
  // leading "/" (":notaport/db" gives no port, ":54x/db" port 54). After an authority a path must
  // start with "/", so such a value names no port of its own and is refused rather than sent to
  // another database.
  if (!url.encoded_path().empty() && url.encoded_path().front() != '/') {
    throw InvalidDatabaseURL(maskDatabaseURL(value));
  }

  platform::pg::ConnectionSettings out{.user = kDefaultUser, .database = kDefaultDatabase};
  out.host = url.host_address();
  if (url.has_port() && !url.port().empty()) { // "host:" alone keeps the default, as in any URL
    std::string_view port = url.port();
    unsigned long number = 0;
    for (char c : port) {
      if (c < '0' || c > '9') throw InvalidDatabaseURL(maskDatabaseURL(value));
      number = number * 10 + static_cast<unsigned long>(c - '0');
      if (number > 65535) throw InvalidDatabaseURL(maskDatabaseURL(value));
    }
    if (number == 0) throw InvalidDatabaseURL(maskDatabaseURL(value));
    out.port = static_cast<std::uint16_t>(number);
  }
  if (url.has_userinfo() && !url.encoded_user().empty()) out.user = url.user();
  if (url.has_password()) out.password = url.password();
  std::string path = url.path();
  std::size_t first = path.find_first_not_of('/');
  if (first != std::string::npos) {
    std::size_t last = path.find_last_not_of('/');
    out.database = path.substr(first, last - first + 1);
  }
  for (auto param : url.params()) {
    if (param.key == "sslmode") {
      if (param.has_value && !param.value.empty()) out.sslMode = param.value;
      break;
    }
  }
  return out;
}

} // namespace vorantide::server
