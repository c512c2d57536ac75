#pragma once

#include <exception>

namespace vorantide::server {

// Why a device could not be authenticated; answered 401 (see server/errors/error_responses.h).
class AuthError : public std::exception {
public:
  enum class Kind { missingToken, invalidToken, disabledDevice };

  explicit AuthError(Kind kind) : kind_(kind) {}

  Kind kind() const { return kind_; }
  // "Missing authentication token", "Invalid or unknown token", "Device has been disabled".
  const char* what() const noexcept override;

  friend bool operator==(const AuthError& a, const AuthError& b) { return a.kind_ == b.kind_; }

private:
  Kind kind_;
};

} // namespace vorantide::server
