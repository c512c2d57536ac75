#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace vorantide::client {

// Why a settings operation failed. The cases carry paths, never file contents or tokens: what()
// names the case and its payload for logs, errorDescription() says the same to a person.
class ClientSettingsError : public std::exception {
public:
  enum class Kind {
    unreadableSettings,              // path of the settings file
    unreadableTokenFile,             // path of the token file
    invalidAPIURL,                   // the URL text
    settingsLockTimeout,             // path of the lock file
    settingsLockFailed,              // path of the lock file and errno
    missingHome,                     // no HOME, or an empty one
    partialEnvironmentConfiguration, // the environment names a server only in part
    malformedSettings,               // the settings file is no usable settings document
    incompleteSettings,              // a required setting is missing or empty
    emptyDeviceToken,                // a device token is empty after normalisation
  };

  static ClientSettingsError unreadableSettings(std::string path) {
    return {Kind::unreadableSettings, std::move(path)};
  }
  static ClientSettingsError unreadableTokenFile(std::string path) {
    return {Kind::unreadableTokenFile, std::move(path)};
  }
  static ClientSettingsError invalidAPIURL(std::string text) { return {Kind::invalidAPIURL, std::move(text)}; }
  static ClientSettingsError settingsLockTimeout(std::string path) {
    return {Kind::settingsLockTimeout, std::move(path)};
  }
  static ClientSettingsError settingsLockFailed(std::string path, std::int32_t errorNumber) {
    return {Kind::settingsLockFailed, std::move(path), errorNumber};
  }
  static ClientSettingsError missingHome() { return {Kind::missingHome}; }
  static ClientSettingsError partialEnvironmentConfiguration() { return {Kind::partialEnvironmentConfiguration}; }
  static ClientSettingsError malformedSettings() { return {Kind::malformedSettings}; }
  static ClientSettingsError incompleteSettings() { return {Kind::incompleteSettings}; }
  static ClientSettingsError emptyDeviceToken() { return {Kind::emptyDeviceToken}; }

  Kind kind() const { return kind_; }
  // The path or URL text of the cases that carry one, "" otherwise.
  const std::string& text() const { return text_; }
  // settingsLockFailed only; 0 otherwise.
  std::int32_t errorNumber() const { return errorNumber_; }

  // "<case>" or "<case>(<payload>)", e.g. "settingsLockFailed(/home/u/.vorantide/settings.advisory.lock, 21)".
  const char* what() const noexcept override { return description_.c_str(); }
  // A sentence for the person running the client: what is wrong and which setting or file to
  // look at, e.g. "VORANTIDE_API_URL is not set; with VORANTIDE_DEVICE_TOKEN or
  // VORANTIDE_DEVICE_TOKEN_FILE set it is needed too".
  std::string errorDescription() const;

  friend bool operator==(const ClientSettingsError& a, const ClientSettingsError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_ && a.errorNumber_ == b.errorNumber_;
  }

private:
  ClientSettingsError(Kind kind, std::string text = {}, std::int32_t errorNumber = 0);

  Kind kind_;
  std::string text_;
  std::int32_t errorNumber_;
  std::string description_;
};

} // namespace vorantide::client
