#include "client/client_settings_error.h"

namespace vorantide::client {
namespace {

const char* caseName(ClientSettingsError::Kind kind) {
  using Kind = ClientSettingsError::Kind;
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
  switch (kind_) {
  case Kind::unreadableSettings:
  case Kind::unreadableTokenFile:
  case Kind::invalidAPIURL:
  case Kind::settingsLockTimeout: description_ += "(" + text_ + ")"; break;
  case Kind::settingsLockFailed: description_ += "(" + text_ + ", " + std::to_string(errorNumber_) + ")"; break;
  default: break;
  }
}

} // namespace vorantide::client
