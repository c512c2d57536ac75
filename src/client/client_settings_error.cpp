/*
 * Turns a failure kind and its payload into two texts. The constructor builds the short one once,
 * as the case name plus any payload, so what() can hand out a pointer into the stored string
 * without allocating or throwing. errorDescription() composes the sentence for a person on each
 * call, from the same kind and payload.
 */
#include "client/client_settings_error.h"

#include <system_error>

namespace vorantide::client {
namespace {

const char* caseName(ClientSettingsError::Kind kind) {
  using Kind = ClientSettingsError::Kind;
  // There is no default label, so a compiler that checks enum switches can report a kind added
  // without a name here.
  switch (kind) {
  case Kind::unreadableSettings: return "unreadableSettings";
  case Kind::unreadableTokenFile: return "unreadableTokenFile";
  case Kind::invalidAPIURL: return "invalidAPIURL";
  case Kind::settingsLockTimeout: return "settingsLockTimeout";
  case Kind::settingsLockFailed: return "settingsLockFailed";
  case Kind::missingHome: return "missingHome";
  case Kind::partialEnvironmentConfiguration: return "partialEnvironmentConfiguration";
  case Kind::malformedSettings: return "malformedSettings";
  case Kind::incompleteSettings: return "incompleteSettings";
  case Kind::emptyDeviceToken: return "emptyDeviceToken";
  }
  return "unknown";
}

} // namespace

ClientSettingsError::ClientSettingsError(Kind kind, std::string text, std::int32_t errorNumber)
    : kind_(kind), text_(std::move(text)), errorNumber_(errorNumber), description_(caseName(kind)) {
  // The body reads the members because the text parameter has already been moved from.
  switch (kind_) {
  case Kind::unreadableSettings:
  case Kind::unreadableTokenFile:
  case Kind::invalidAPIURL:
  case Kind::settingsLockTimeout: description_ += "(" + text_ + ")"; break;
  case Kind::settingsLockFailed: description_ += "(" + text_ + ", " + std::to_string(errorNumber_) + ")"; break;
  // The other kinds carry no payload and keep the bare case name, e.g. "missingHome".
  default: break;
  }
}

std::string ClientSettingsError::errorDescription() const {
  switch (kind_) {
  case Kind::unreadableSettings: return "cannot read the settings file " + text_;
  case Kind::unreadableTokenFile: return "cannot read the device token file " + text_ + " (or it is not UTF-8 text)";
  case Kind::invalidAPIURL: return "not an http or https URL with a host: " + text_;
  case Kind::settingsLockTimeout:
    return "the settings are being changed by another program (" + text_ + " stayed locked); try again";
  // The stored number is an errno value, which the system category turns into the system's own
  // wording on POSIX.
  case Kind::settingsLockFailed: return "cannot lock " + text_ + ": " + std::system_category().message(errorNumber_);
  case Kind::missingHome: return "HOME is not set, so the settings file cannot be found";
  case Kind::partialEnvironmentConfiguration:
    return "the environment names a server only in part: set VORANTIDE_API_URL together with "
           "VORANTIDE_DEVICE_TOKEN or VORANTIDE_DEVICE_TOKEN_FILE";
  case Kind::malformedSettings: return "the settings file is not a settings document the client can read";
  case Kind::incompleteSettings: return "a required setting is missing or empty";
  case Kind::emptyDeviceToken: return "the device token is empty";
  }
  // Reached only for a value outside the listed kinds, where the constructor has stored "unknown".
  return description_;
}

} // namespace vorantide::client
