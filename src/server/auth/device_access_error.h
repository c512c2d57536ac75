#pragma once

#include <exception>

namespace vorantide::server {

// A device operation that found no device to act on.
class DeviceAccessError : public std::exception {
public:
  enum class Kind {
    noEnabledDevice, // a token refresh matched no enabled device, so no token was handed out
  };

  explicit DeviceAccessError(Kind kind) : kind_(kind) {}

  Kind kind() const { return kind_; }
  // "No enabled device with that id"
  const char* what() const noexcept override;

  friend bool operator==(const DeviceAccessError& a, const DeviceAccessError& b) { return a.kind_ == b.kind_; }

private:
  Kind kind_;
};

} // namespace vorantide::server
