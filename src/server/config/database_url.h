#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace vorantide::server {

// The connection pieces of DATABASE_URL, percent-decoded.
struct DatabaseURL {
  std::string host;
  std::uint16_t port = 5432;
  std::string user = "vorantide";
  std::optional<std::string> password;
  std::string database = "vorantide";
  // The "sslmode" query parameter when the URL names one; TLS stays off otherwise.
  std::optional<std::string> sslmode;

  friend bool operator==(const DatabaseURL&, const DatabaseURL&) = default;
};

// Thrown when the value is not a URL, names no host, or has a port that is not all digits or not
// from 1 to 65535; what() is the masked value.
class InvalidDatabaseURL : public std::exception {
public:
  explicit InvalidDatabaseURL(std::string maskedValue) : maskedValue_(std::move(maskedValue)) {}
  const char* what() const noexcept override { return maskedValue_.c_str(); }
  const std::string& maskedValue() const { return maskedValue_; }

private:
  std::string maskedValue_;
};

DatabaseURL parseDatabaseURL(std::string_view value);

// The value with the password of its user information replaced by "***": everything from the
// first ":" after "//" up to the last "@", so that a password holding "@" or "/" never shows.
std::string maskDatabaseURL(std::string_view value);

} // namespace vorantide::server
