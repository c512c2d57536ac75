#pragma once

// A client's settings: the document in $HOME/.vorantide/settings.json, the advisory lock that
// serialises every change of it across threads and processes, and the decision which server and
// device token a client uses.
//
// Every operation takes the environment from its caller (HOME and, for resolution, the server
// and token variables); none reads the process environment. All of them block the calling
// thread. Failures are ClientSettingsError unless said otherwise; file-system failures outside
// those cases come as std::filesystem::filesystem_error (a std::system_error).
//
// The settings file holds device tokens: it is always written through a temporary file created
// with mode 0600 and renamed into place, so readers see the old or the new document whole and
// nobody else can read it. A change never writes back a document it could not read whole: a file
// that cannot be read, is not a JSON object, or only decodes through the fallback to the two
// older keys (which would drop every endpoint and token) fails with unreadableSettings or
// malformedSettings and is left as it is.

#include "client/client_settings_error.h"
#include "client/client_settings_summary.h"
#include "client/environment.h"
#include "client/file_access.h"
#include "client/remote_config.h"
#include "client/stored_settings.h"
#include "platform/fs/file_lock.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vorantide::client {

class RemoteEndpointManager;

class ClientSettings {
public:
  using StoredSettings = client::StoredSettings;
  using Seconds = std::chrono::duration<double>;

  // What every locked operation of the library waits: 2 s in all, trying every 20 ms.
  static constexpr Seconds kLockTimeout{2.0};
  static constexpr Seconds kLockRetryDelay{0.02};

  ClientSettings() = delete;

  // Path of settings.json: HOME + "/.vorantide/settings.json". missingHome without HOME.
  static std::string settingsURL(const Environment& environment);

  // Runs `operation` holding the exclusive flock on settings.advisory.lock (created 0600 beside
  // the settings file; the directory is created and set to 0700 first). Answers the operation's
  // value or rethrows its error after releasing the lock. A lock held elsewhere is retried every
  // `retryDelay` until `timeout` has passed (settingsLockTimeout); the first attempt is always
  // made. Not re-entrant: a nested call waits for its own time-out.
  template <class Operation>
  static std::invoke_result_t<Operation&> withSettingsLock(const Environment& environment, Seconds timeout,
                                                           Seconds retryDelay, Operation&& operation) {
    LockHold hold = acquireSettingsLock(environment, timeout, retryDelay);
    return operation();
  }

  // The stored document; every field absent when there is no file. A file that fails the typed
  // decoding reads as its two older keys only. Takes no lock.
  static StoredSettings loadStoredSettings(const Environment& environment);
  // Writes the whole document (sorted keys, pretty-printed) atomically. Takes no lock: call it
  // inside withSettingsLock.
  static void saveStoredSettings(const StoredSettings& settings, const Environment& environment);

  // The text under "activeMode", none when there is no such string or no readable JSON object.
  static std::optional<std::string> readActiveMode(const Environment& environment);
  // Stores `mode` under "activeMode", keeping every other key of the file as it is. Locked.
  static void updateActiveMode(const std::string& mode, const Environment& environment);
  // Checks the URL (validateAPIURL) and stores it as the older key "apiURL". Locked.
  static void setAPIURL(const std::string& url, const Environment& environment);
  // Stores the expanded, absolute path as the older key "tokenFile" without opening it. Locked.
  static void setTokenFile(const std::string& path, const Environment& environment);

  // The URL unchanged when it parses and is an http or https URL with a host; invalidAPIURL
  // carrying the text otherwise.
  static std::string validateAPIURL(const std::string& url);
  // The absolute, standardised path of a token-file path as a user wrote it: "$HOME" or
  // "$HOME/..." and "~" or "~/..." take HOME from the environment (missingHome without it); a
  // relative path is taken from the current directory.
  static std::string expandedTokenFile(const std::string& path, const Environment& environment);

  // Which server and token to use, or none for local operation. The environment's
  // VORANTIDE_API_URL, VORANTIDE_DEVICE_TOKEN and VORANTIDE_DEVICE_TOKEN_FILE come first, then
  // the settings file: its mode, the active endpoint, the api block, the older keys. Reads only.
  static std::optional<RemoteConfig> resolve(const Environment& environment,
                                             const FileAccess& fileManager = FileAccess::standard());
  // The same sources, for display. Reads only; never parses a URL or reads a token.
  static ClientSettingsSummary summary(const Environment& environment);
  // The token in a token file, without its trailing CR and LF bytes; unreadableTokenFile when
  // the file cannot be read or is not UTF-8, emptyDeviceToken when nothing remains.
  static std::string readToken(const std::string& path, const FileAccess& fileManager = FileAccess::standard());

private:
  friend class RemoteEndpointManager;

  // Holds the flock while alive.
  class LockHold {
  public:
    explicit LockHold(platform::fs::FileLock lock) : lock_(std::move(lock)) {}

  private:
    platform::fs::FileLock lock_;
  };

  static LockHold acquireSettingsLock(const Environment& environment, Seconds timeout, Seconds retryDelay);

  struct DecodedSettings {
    StoredSettings settings;
    bool throughFallback = false; // only the two older keys could be read
  };
  static DecodedSettings decodeStoredSettings(std::string_view bytes);
  static DecodedSettings loadDecodedSettings(const Environment& environment);
  // loadStoredSettings for a read-modify-write: malformedSettings for a fallback document.
  static StoredSettings loadStoredSettingsForChange(const Environment& environment);
  static void ensureSettingsDirectory(const std::string& directory);
};

} // namespace vorantide::client
