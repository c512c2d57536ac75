#pragma once

#include <exception>
#include <string>

namespace vorantide::server {

class ServerConfigError : public std::exception {
public:
  enum class Kind { missingEnvironmentVariable, invalidPort };

  ServerConfigError(Kind kind, std::string value);

  static ServerConfigError missingEnvironmentVariable(std::string name) {
    return {Kind::missingEnvironmentVariable, std::move(name)};
  }
  static ServerConfigError invalidPort(std::string rawValue) { return {Kind::invalidPort, std::move(rawValue)}; }

  Kind kind() const { return kind_; }
  // The variable's name (missingEnvironmentVariable) or the raw port value (invalidPort).
  const std::string& value() const { return value_; }
  // "Missing required environment variable: <name>" or "Invalid VORANTIDE_SERVER_PORT value: <raw>".
  const char* what() const noexcept override { return description_.c_str(); }
  const std::string& description() const { return description_; }

  friend bool operator==(const ServerConfigError& a, const ServerConfigError& b) {
    return a.kind_ == b.kind_ && a.value_ == b.value_;
  }

private:
  Kind kind_;
  std::string value_;
  std::string description_;
};

} // namespace vorantide::server
