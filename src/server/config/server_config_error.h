#pragma once

#include <exception>
#include <string>

namespace vorantide::server {

class ServerConfigError : public std::exception {
public:
  enum class Kind { missingEnvironmentVariable, invalidPort, invalidValue };

  ServerConfigError(Kind kind, std::string value, std::string variable = {});

  static ServerConfigError missingEnvironmentVariable(std::string name) {
    return {Kind::missingEnvironmentVariable, std::move(name)};
  }
  static ServerConfigError invalidPort(std::string rawValue) { return {Kind::invalidPort, std::move(rawValue)}; }
  // Any other variable with a value out of its range.
  static ServerConfigError invalidValue(std::string variable, std::string rawValue) {
    return {Kind::invalidValue, std::move(rawValue), std::move(variable)};
  }

  Kind kind() const { return kind_; }
  // The variable's name (missingEnvironmentVariable) or the raw value (invalidPort, invalidValue).
  const std::string& value() const { return value_; }
  // The variable of invalidValue; empty otherwise.
  const std::string& variable() const { return variable_; }
  // "Missing required environment variable: <name>", "Invalid VORANTIDE_SERVER_PORT value: <raw>"
  // or "Invalid <variable> value: <raw>".
  const char* what() const noexcept override { return description_.c_str(); }
  const std::string& description() const { return description_; }

  friend bool operator==(const ServerConfigError& a, const ServerConfigError& b) {
    return a.kind_ == b.kind_ && a.value_ == b.value_ && a.variable_ == b.variable_;
  }

private:
  Kind kind_;
  std::string value_;
  std::string variable_;
  std::string description_;
};

} // namespace vorantide::server
