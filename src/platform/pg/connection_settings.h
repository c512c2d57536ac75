#pragma once

// Where and as whom the PostgreSQL client connects. The pieces come from the server's
// DATABASE_URL; the client hands them to libpq as separate keywords, never as a URL, so no piece
// can smuggle in another connection option.

#include <cstdint>
#include <optional>
#include <string>

namespace vorantide::platform::pg {

struct ConnectionSettings {
  // A host name, an IP address (IPv6 with or without brackets) or, starting with "/", the
  // directory of a Unix-domain socket.
  std::string host;
  std::uint16_t port = 5432;
  std::string user;
  std::optional<std::string> password;
  std::string database;
  // libpq's sslmode word ("require", "verify-full", ...) when the URL named one; without it TLS
  // stays off ("disable").
  std::optional<std::string> sslMode;

  friend bool operator==(const ConnectionSettings&, const ConnectionSettings&) = default;
};

} // namespace vorantide::platform::pg
