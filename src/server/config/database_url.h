#pragma once

#include "platform/pg/connection_settings.h"

#include <exception>
#include <string>
#include <string_view>

namespace vorantide::server {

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

// The PostgreSQL client's connection settings from DATABASE_URL, the pieces percent-decoded: the
// host; the port, 5432 when none is given; the user and the database (the path without its
// leading and trailing "/"), "vorantide" when empty; the password when one is given; and the
// "sslmode" query parameter when the URL names one, TLS staying off otherwise.
platform::pg::ConnectionSettings parseDatabaseURL(std::string_view value);

// The value with the password of its user information replaced by "***": everything from the
// first ":" after "//" up to the last "@", so that a password holding "@" or "/" never shows.
std::string maskDatabaseURL(std::string_view value);

} // namespace vorantide::server
