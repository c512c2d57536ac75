/*
 * Keeps the client's settings as one JSON file in a directory under HOME. A change takes the
 * advisory lock, reads the current file, edits one value and writes the whole file back, while
 * plain reads take no lock. Reading first tries the full settings type, then falls back to two
 * older keys, and a result from that fallback can be read but not saved. The active mode goes
 * around the settings type and is edited in the raw JSON object, so the other keys of the file
 * survive the change.
 */
#include "client/client_settings.h"

#include "client/url_parts.h"
#include "platform/fs/file_io.h"
#include "platform/json/codec.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <thread>

namespace vorantide::client {
namespace {

using platform::json::DecodingError;

constexpr const char* kDirectoryName = ".vorantide";
constexpr const char* kSettingsFileName = "settings.json";
constexpr const char* kLockFileName = "settings.advisory.lock";

const platform::json::WriteOptions kSettingsJSON{.pretty = true, .sortedKeys = true};

// The settings file holds device tokens: nobody else may read it, whatever the umask.
constexpr platform::fs::FileMode kSettingsFileMode = platform::fs::FileMode::exactly(0600);

// An unset and an empty HOME are both refused, so the result has at least one character, which
// absoluteChild relies on when it looks at the first one.
std::string homeDirectory(const Environment& environment) {
  auto home = lookup(environment, "HOME");
  if (!home || home->empty()) throw ClientSettingsError::missingHome();
  return *home;
}

// "/" + "a" without doubling slashes; a relative directory is taken from the current directory.
std::string absoluteChild(std::string directory, const std::string& child) {
  if (directory.front() != '/') directory = std::filesystem::current_path().string() + "/" + directory;
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  // The root keeps its only slash, so it is joined separately: "/" gives "/.vorantide", while
  // "/home/u//" is trimmed first and gives "/home/u/.vorantide".
  return directory == "/" ? "/" + child : directory + "/" + child;
}

std::string settingsDirectory(const Environment& environment) {
  return absoluteChild(homeDirectory(environment), kDirectoryName);
}

std::string asciiLower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

} // namespace

// ---- location and directory -----------------------------------------------------------------

std::string ClientSettings::settingsURL(const Environment& environment) {
  return settingsDirectory(environment) + "/" + kSettingsFileName;
}

void ClientSettings::ensureSettingsDirectory(const std::string& directory) {
  // Every directory made here, parents included, is private to the user from the start.
  platform::fs::createDirectories(directory, platform::fs::FileMode::exactly(0700));
}

// ---- lock -----------------------------------------------------------------------------------

ClientSettings::LockHold ClientSettings::acquireSettingsLock(const Environment& environment, Seconds timeout,
                                                             Seconds retryDelay) {
  // The lock file lives in the settings directory, so the directory must exist before the lock
  // file is opened. A failure to create it happens outside the try block and is not turned into
  // settingsLockFailed.
  std::string directory = settingsDirectory(environment);
  ensureSettingsDirectory(directory);
  std::string path = directory + "/" + kLockFileName;

  using Clock = std::chrono::steady_clock;
  // A steady clock keeps the wait independent of changes to the system time.
  const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  try {
    platform::fs::FileLock lock = platform::fs::FileLock::onFile(path, platform::fs::FileMode::exactly(0600));
    for (;;) {
      // The attempt comes before the deadline check, so a zero timeout still tries once. A sleep
      // that runs past the deadline is likewise followed by one last attempt.
      if (lock.tryLock()) return LockHold(std::move(lock));
      if (Clock::now() >= deadline) throw ClientSettingsError::settingsLockTimeout(path);
      std::this_thread::sleep_for(retryDelay);
    }
  } catch (const std::filesystem::filesystem_error& e) {
    throw ClientSettingsError::settingsLockFailed(path, e.code().value());
  }
}

// ---- reading and writing --------------------------------------------------------------------

ClientSettings::DecodedSettings ClientSettings::decodeStoredSettings(std::string_view bytes) {
  // The full decode comes first, and the flag tells callers which way the settings were read. If
  // some other field makes it fail but the text is an object with the string "x" under apiURL, the
  // result holds just that value, with throughFallback set.
  try {
    return DecodedSettings{platform::json::decode<StoredSettings>(bytes), false};
  } catch (const DecodingError&) {
    // Fall back to the two older keys below.
  }
  boost::json::value root;
  try {
    root = platform::json::parseJSON(bytes);
  } catch (const DecodingError&) {
    throw ClientSettingsError::malformedSettings();
  }
  const boost::json::object* object = root.if_object();
  if (!object) throw ClientSettingsError::malformedSettings();
  DecodedSettings decoded;
  decoded.throughFallback = true;
  for (auto [key, field] :
       {std::pair{"apiURL", &decoded.settings.apiURL}, std::pair{"tokenFile", &decoded.settings.tokenFile}}) {
    if (const boost::json::value* value = object->if_contains(key)) {
      // A missing key leaves the field at its default, but a key that is present must hold a
      // string; even null is refused.
      if (!value->is_string()) throw ClientSettingsError::malformedSettings();
      *field = std::string(value->get_string());
    }
  }
  return decoded;
}

ClientSettings::DecodedSettings ClientSettings::loadDecodedSettings(const Environment& environment) {
  std::string path = settingsURL(environment);
  const FileAccess& fileManager = FileAccess::standard();
  // A missing file is a normal first run and yields default settings, whereas a file that exists
  // but gives no contents is an error.
  if (!fileManager.fileExists(path)) return DecodedSettings{};
  auto bytes = fileManager.contents(path);
  if (!bytes) throw ClientSettingsError::unreadableSettings(path);
  return decodeStoredSettings(*bytes);
}

ClientSettings::StoredSettings ClientSettings::loadStoredSettings(const Environment& environment) {
  return loadDecodedSettings(environment).settings;
}

ClientSettings::StoredSettings ClientSettings::loadStoredSettingsForChange(const Environment& environment) {
  DecodedSettings decoded = loadDecodedSettings(environment);
  // Writing back what the fallback read would drop every endpoint and token of the file.
  if (decoded.throughFallback) throw ClientSettingsError::malformedSettings();
  // The explicit move is needed because returning a member of a local variable would otherwise
  // copy it.
  return std::move(decoded.settings);
}

// Takes no lock itself: a caller that saves what it has just loaded must hold the settings lock
// across both steps, as setAPIURL and setTokenFile do.
void ClientSettings::saveStoredSettings(const StoredSettings& settings, const Environment& environment) {
  std::string path = settingsURL(environment);
  ensureSettingsDirectory(settingsDirectory(environment));
  platform::fs::writeFileAtomically(path, platform::json::encode(settings, kSettingsJSON), kSettingsFileMode);
}

// ---- the chosen mode ------------------------------------------------------------------------

std::optional<std::string> ClientSettings::readActiveMode(const Environment& environment) {
  // A missing or unreadable file, malformed JSON, a root that is no object and a mode that is no
  // string all give nullopt. A missing HOME still throws, from settingsURL.
  auto bytes = FileAccess::standard().contents(settingsURL(environment));
  if (!bytes) return std::nullopt;
  try {
    boost::json::value root = platform::json::parseJSON(*bytes);
    const boost::json::object* object = root.if_object();
    const boost::json::value* mode = object ? object->if_contains("activeMode") : nullptr;
    if (mode && mode->is_string()) return std::string(mode->get_string());
  } catch (const DecodingError&) {}
  return std::nullopt;
}

void ClientSettings::updateActiveMode(const std::string& mode, const Environment& environment) {
  std::string path = settingsURL(environment);
  ensureSettingsDirectory(settingsDirectory(environment));
  withSettingsLock(environment, kLockTimeout, kLockRetryDelay, [&] {
    // Stays empty when there is no file yet, so the first write creates a file holding only the
    // active mode.
    boost::json::object object;
    const FileAccess& fileManager = FileAccess::standard();
    if (fileManager.fileExists(path)) {
      // A file that is not a readable JSON object is kept, not replaced by one key.
      auto bytes = fileManager.contents(path);
      if (!bytes) throw ClientSettingsError::unreadableSettings(path);
      boost::json::value root;
      try {
        root = platform::json::parseJSON(*bytes);
      } catch (const DecodingError&) {
        throw ClientSettingsError::malformedSettings();
      }
      if (!root.is_object()) throw ClientSettingsError::malformedSettings();
      object = std::move(root.get_object());
    }
    object["activeMode"] = mode;
    std::string text = platform::json::writeJSON(boost::json::value(std::move(object)), kSettingsJSON);
    platform::fs::writeFileAtomically(path, text, kSettingsFileMode);
  });
}

// ---- the older keys -------------------------------------------------------------------------

void ClientSettings::setAPIURL(const std::string& url, const Environment& environment) {
  // Validation runs before the lock is taken, so a bad URL fails without waiting or touching the
  // file.
  std::string checked = validateAPIURL(url);
  withSettingsLock(environment, kLockTimeout, kLockRetryDelay, [&] {
    // The load must happen under the lock: settings read earlier could miss another process's
    // change, and saving them would undo it.
    StoredSettings settings = loadStoredSettingsForChange(environment);
    settings.apiURL = checked;
    saveStoredSettings(settings, environment);
  });
}

void ClientSettings::setTokenFile(const std::string& path, const Environment& environment) {
  if (path.empty()) throw ClientSettingsError::incompleteSettings();
  std::string expanded = expandedTokenFile(path, environment);
  withSettingsLock(environment, kLockTimeout, kLockRetryDelay, [&] {
    StoredSettings settings = loadStoredSettingsForChange(environment);
    settings.tokenFile = expanded;
    saveStoredSettings(settings, environment);
  });
}

// The scheme is compared in lower case, so "HTTPS" passes, but the text is returned exactly as
// given.
std::string ClientSettings::validateAPIURL(const std::string& url) {
  auto parts = parseURL(url);
  if (!parts || !parts->scheme || !parts->host) throw ClientSettingsError::invalidAPIURL(url);
  std::string scheme = asciiLower(*parts->scheme);
  if (scheme != "http" && scheme != "https") throw ClientSettingsError::invalidAPIURL(url);
  return url;
}

// Turns a token file path into an absolute one, so the stored value does not depend on the
// directory a later run starts in. Just a leading "$HOME" or "~" that stands alone or is followed
// by a slash is expanded; "~bob/t" counts as a relative path.
std::string ClientSettings::expandedTokenFile(const std::string& path, const Environment& environment) {
  std::string expanded = path;
  if (path == "$HOME" || path.starts_with("$HOME/")) {
    // The cut leaves the slash in place: with HOME "/home/u", "$HOME/t" becomes "/home/u" plus
    // "/t", and a bare "$HOME" adds nothing.
    expanded = homeDirectory(environment) + path.substr(5);
  } else if (path == "~" || path.starts_with("~/")) {
    expanded = homeDirectory(environment) + path.substr(1);
  }
  // Guards the front() call below; an empty path then means the current directory. setTokenFile
  // refuses an empty path before it gets here.
  if (expanded.empty()) expanded = ".";
  std::filesystem::path absolute =
      expanded.front() == '/' ? std::filesystem::path(expanded) : std::filesystem::current_path() / expanded;
  // Normalizing works on the text alone, so the file need not exist and symbolic links are not
  // followed. "/a/../b/" becomes "/b/", and the loop below trims it to "/b".
  std::string standardized = absolute.lexically_normal().string();
  while (standardized.size() > 1 && standardized.back() == '/') standardized.pop_back();
  return standardized;
}

} // namespace vorantide::client
