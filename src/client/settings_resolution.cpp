// Which server and token a client uses, and the summary of its settings for display.

#include "client/client_settings.h"
#include "client/remote_endpoint_error.h"
#include "client/url_parts.h"
#include "platform/text/unicode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace vorantide::client {
namespace {

// When one or more of these three is present, resolve and summary both answer from the environment
// and do not look at the settings file.
constexpr const char* kURLVariable = "VORANTIDE_API_URL";
constexpr const char* kTokenVariable = "VORANTIDE_DEVICE_TOKEN";
constexpr const char* kTokenFileVariable = "VORANTIDE_DEVICE_TOKEN_FILE";

bool hasText(const std::optional<std::string>& value) { return value && !value->empty(); }

// Turns "" into none, so a summary shows an empty setting as missing.
std::optional<std::string> nonEmpty(const std::optional<std::string>& value) {
  return hasText(value) ? value : std::nullopt;
}

// A token from the environment loses surrounding white space and line breaks.
std::string normalizedEnvironmentToken(const std::string& token) {
  // A token of blanks only passes hasText, so emptiness is tested again after trimming.
  std::string trimmed = platform::text::trimWhitespace(token);
  if (trimmed.empty()) throw ClientSettingsError::emptyDeviceToken();
  return trimmed;
}

// Checks without reading the file. stat follows symbolic links, so a link to a regular file
// passes, while a directory fails even when it is readable.
bool isReadableRegularFile(const std::string& path) {
  struct stat info {};
  return ::access(path.c_str(), R_OK) == 0 && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The URL text when it parses and is an http(s) URL with a host.
std::string checkedURL(const std::string& text) {
  // Parsing alone is not enough, since parseURL also accepts relative references; validateAPIURL
  // makes the further checks.
  if (!parseURL(text)) throw ClientSettingsError::invalidAPIURL(text);
  return ClientSettings::validateAPIURL(text);
}

} // namespace

// Removes line breaks at the end only: "abc\r\n" gives "abc", while leading or inner blanks stay,
// unlike in a token from the environment. A file holding nothing but line breaks is reported as
// empty, not as unreadable.
std::string ClientSettings::readToken(const std::string& path, const FileAccess& fileManager) {
  auto bytes = fileManager.contents(path);
  if (!bytes) throw ClientSettingsError::unreadableTokenFile(path);
  std::string token = std::move(*bytes);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  if (token.empty()) throw ClientSettingsError::emptyDeviceToken();
  if (!platform::text::isValidUTF8(token)) throw ClientSettingsError::unreadableTokenFile(path);
  return token;
}

// Returns none when no server is configured or the chosen endpoint cannot be used, and throws when
// a setting is present but broken. Rules are tried in a fixed order and the first that applies
// decides.
std::optional<RemoteConfig> ClientSettings::resolve(const Environment& environment, const FileAccess& fileManager) {
  // The environment first: naming a server there, even in part, decides.
  auto url = lookup(environment, kURLVariable);
  auto token = lookup(environment, kTokenVariable);
  auto tokenFile = lookup(environment, kTokenFileVariable);
  // Tests presence, not text: a URL variable that is present but empty ends in
  // partialEnvironmentConfiguration instead of falling through to the file.
  if (url || token || tokenFile) {
    if (!hasText(url)) throw ClientSettingsError::partialEnvironmentConfiguration();
    std::string deviceToken;
    // The direct token wins over the token file; an empty one gives way to the file.
    if (hasText(token)) {
      deviceToken = normalizedEnvironmentToken(*token);
    } else if (hasText(tokenFile)) {
      deviceToken = readToken(expandedTokenFile(*tokenFile, environment), fileManager);
    } else {
      throw ClientSettingsError::partialEnvironmentConfiguration();
    }
    return RemoteConfig{checkedURL(*url), deviceToken};
  }

  // Then the settings file.
  std::string path = settingsURL(environment);
  if (!fileManager.fileExists(path)) return std::nullopt;
  auto bytes = fileManager.contents(path);
  if (!bytes) throw ClientSettingsError::unreadableSettings(path);
  StoredSettings settings = decodeStoredSettings(*bytes).settings;

  // An absent or empty activeMode does not stop here, and the rules below then decide.
  if (hasText(settings.activeMode) && *settings.activeMode != "remote") return std::nullopt;

  // Once the list has an entry, this block returns or throws, so the older keys further down are
  // not consulted.
  if (settings.remotes && !settings.remotes->empty()) {
    const auto& remotes = *settings.remotes;
    auto active = std::find_if(remotes.begin(), remotes.end(), [](const RemoteEndpoint& e) { return e.isActive; });
    // With no endpoint marked active, the first in the list is used.
    const RemoteEndpoint& chosen = active != remotes.end() ? *active : remotes.front();
    try {
      return chosen.toRemoteConfig();
    } catch (const RemoteEndpointError&) {
      return std::nullopt; // an unregistered endpoint means local work, not a later rule
    }
  }

  // If one part is missing, control passes on to the older single-server keys.
  if (settings.preferences && settings.preferences->mode == "remote" && settings.api &&
      hasText(settings.api->baseURL) && hasText(settings.api->deviceToken)) {
    return RemoteConfig{checkedURL(*settings.api->baseURL), *settings.api->deviceToken};
  }

  if (!hasText(settings.apiURL) || !hasText(settings.tokenFile)) return std::nullopt;
  std::string tokenPath = expandedTokenFile(*settings.tokenFile, environment);
  // The URL is checked before the token file is read, so a bad URL is the error reported when both
  // are wrong.
  std::string apiURL = checkedURL(*settings.apiURL);
  return RemoteConfig{apiURL, readToken(tokenPath, fileManager)};
}

// Describes the settings without reading token files or validating URLs, so a mode of "remote"
// does not promise that resolve succeeds. The endpoint list plays no part in it.
ClientSettingsSummary ClientSettings::summary(const Environment& environment) {
  auto url = lookup(environment, kURLVariable);
  auto token = lookup(environment, kTokenVariable);
  auto tokenFile = lookup(environment, kTokenFileVariable);
  if (url || token || tokenFile) {
    // Starts as "incomplete" and is raised to "remote" below once there is a URL and either a
    // token or a token file path.
    ClientSettingsSummary result{"incomplete", nonEmpty(url), std::nullopt, false};
    if (hasText(tokenFile)) {
      result.tokenFile = expandedTokenFile(*tokenFile, environment);
      result.tokenFileReadable = isReadableRegularFile(*result.tokenFile);
    }
    // The file need not be readable: a URL with a path to a missing file gives "remote" with
    // tokenFileReadable false.
    if (result.apiURL && (hasText(token) || result.tokenFile)) result.mode = "remote";
    return result;
  }

  StoredSettings settings = loadStoredSettings(environment);
  // A stored activeMode is passed on as written, even when the other settings do not match it.
  if (hasText(settings.activeMode)) {
    auto stored = nonEmpty(settings.tokenFile);
    return ClientSettingsSummary{*settings.activeMode, nonEmpty(settings.apiURL), stored,
                                 stored && isReadableRegularFile(*stored)};
  }
  if (settings.preferences && settings.preferences->mode) {
    // There is no token file in this case, so the last field tells whether the api block holds a
    // token.
    bool hasToken = settings.api && hasText(settings.api->deviceToken);
    return ClientSettingsSummary{*settings.preferences->mode,
                                 settings.api ? nonEmpty(settings.api->baseURL) : std::nullopt, std::nullopt, hasToken};
  }
  auto apiURL = nonEmpty(settings.apiURL);
  auto stored = nonEmpty(settings.tokenFile);
  // A URL without a token file, or the reverse, gives "incomplete"; neither gives "local".
  std::string mode = apiURL && stored ? "remote" : (apiURL || stored) ? "incomplete" : "local";
  return ClientSettingsSummary{mode, apiURL, stored, stored && isReadableRegularFile(*stored)};
}

} // namespace vorantide::client
