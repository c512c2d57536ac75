#pragma once

#include <exception>
#include <string>

namespace vorantide::server {

// A device-access operation that could not do what it was asked.
class DeviceAccessError : public std::exception {
public:
  enum class Kind {
    noEnabledDevice,          // a token refresh matched no enabled device, so no token was handed out
    invitationCodesExhausted, // every attempt at a new invitation code clashed; none of them stays
  };

  static DeviceAccessError noEnabledDevice() { return DeviceAccessError(Kind::noEnabledDevice, 0); }
  static DeviceAccessError invitationCodesExhausted(int attempts) {
    return DeviceAccessError(Kind::invitationCodesExhausted, attempts);
  }

  Kind kind() const { return kind_; }
  // invitationCodesExhausted: how many codes were drawn in all.
  int attempts() const { return attempts_; }
  // "No enabled device with that id";
  // "Failed to generate requested number of codes after <attempts> attempts".
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const DeviceAccessError& a, const DeviceAccessError& b) {
    return a.kind_ == b.kind_ && a.attempts_ == b.attempts_;
  }

private:
  DeviceAccessError(Kind kind, int attempts);

  Kind kind_;
  int attempts_;
  std::string description_;
};

} // namespace vorantide::server
