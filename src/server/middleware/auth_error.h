#pragma once

#include <cstddef>
#include <exception>
#include <functional>

namespace vorantide::server {

// Why a device could not be authenticated; answered 401 by AuthErrorMiddleware.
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

template <>
struct std::hash<vorantide::server::AuthError> {
  std::size_t operator()(const vorantide::server::AuthError& e) const noexcept {
    return static_cast<std::size_t>(e.kind());
  }
};
