#pragma once

#include <exception>

namespace vorantide::client {

// Why RemoteConfig::fromEnvironment found no configuration. No message texts of its own.
class RemoteConfigError : public std::exception {
public:
  enum class Kind {
    missingAPIURL,      // VORANTIDE_API_URL missing, empty, or not a URL with a scheme
    missingDeviceToken, // VORANTIDE_DEVICE_TOKEN missing or empty
  };

  explicit RemoteConfigError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  const char* what() const noexcept override {
    return kind_ == Kind::missingAPIURL ? "missingAPIURL" : "missingDeviceToken";
  }
  friend bool operator==(const RemoteConfigError& a, const RemoteConfigError& b) { return a.kind_ == b.kind_; }

private:
  Kind kind_;
};

} // namespace vorantide::client
