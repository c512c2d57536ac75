/*
 * Keeps the endpoint list by loading the whole settings document, editing its remotes in memory
 * and saving it back, all within one lambda handed to locked. The lookups getActive and get go
 * through list and search the copy it returns, after the locked call has ended. Changes do their
 * checks first and save last, so a throw from a check leaves the file as it was. migrateIfNeeded
 * follows the same pattern but uses loadDecodedSettings, because it must know how the file was
 * decoded.
 */
#include "client/remote_endpoint_manager.h"

#include "client/client_settings.h"
#include "client/remote_endpoint_error.h"
#include "platform/text/uuid.h"

#include <algorithm>

namespace vorantide::client {
namespace {

using StoredSettings = ClientSettings::StoredSettings;

// The deduced return type lets one helper serve list, which passes a vector out of the lock, and
// the changes, which return nothing.
template <class Operation>
auto locked(const Environment& environment, Operation&& operation) {
  return ClientSettings::withSettingsLock(environment, ClientSettings::kLockTimeout, ClientSettings::kLockRetryDelay,
                                          std::forward<Operation>(operation));
}

// Returns an iterator into the caller's own vector, or end() when no entry has the id, so compare
// with end() before using it. Erasing the entry or growing the vector makes it invalid.
std::vector<RemoteEndpoint>::iterator findID(std::vector<RemoteEndpoint>& list, const std::string& id) {
  return std::find_if(list.begin(), list.end(), [&](const RemoteEndpoint& e) { return e.id == id; });
}

// Treats a key that is absent and one that holds "" alike.
bool hasText(const std::optional<std::string>& value) { return value && !value->empty(); }

} // namespace

std::vector<RemoteEndpoint> RemoteEndpointManager::list(const Environment& environment) {
  return locked(environment, [&] {
    return ClientSettings::loadStoredSettings(environment).remotes.value_or(std::vector<RemoteEndpoint>{});
  });
}

// Works on a snapshot: another process may change the active endpoint before the caller uses the
// result.
std::optional<RemoteEndpoint> RemoteEndpointManager::getActive(const Environment& environment) {
  auto endpoints = list(environment);
  auto it = std::find_if(endpoints.begin(), endpoints.end(), [](const RemoteEndpoint& e) { return e.isActive; });
  if (it == endpoints.end()) return std::nullopt;
  return *it;
}

std::optional<RemoteEndpoint> RemoteEndpointManager::get(const std::string& id, const Environment& environment) {
  auto endpoints = list(environment);
  auto it = findID(endpoints, id);
  if (it == endpoints.end()) return std::nullopt;
  return *it;
}

void RemoteEndpointManager::add(const RemoteEndpoint& endpoint, const Environment& environment) {
  locked(environment, [&] {
    // Loaded inside the lock, so the name check below sees the same list that is written back.
    StoredSettings settings = ClientSettings::loadStoredSettingsForChange(environment);
    std::vector<RemoteEndpoint> endpoints = settings.remotes.value_or(std::vector<RemoteEndpoint>{});
    // Compares exact text, so "Work" and "work" can both be in the list.
    if (std::any_of(endpoints.begin(), endpoints.end(),
                    [&](const RemoteEndpoint& e) { return e.name == endpoint.name; })) {
      throw RemoteEndpointError::duplicateName(endpoint.name);
    }
    RemoteEndpoint added = endpoint;
    // Tested before the push, while an empty list can still be told apart. The first endpoint
    // becomes active whatever flag the caller passed.
    if (endpoints.empty()) added.isActive = true;
    endpoints.push_back(std::move(added));
    settings.remotes = std::move(endpoints);
    ClientSettings::saveStoredSettings(settings, environment);
  });
}

void RemoteEndpointManager::update(const RemoteEndpoint& endpoint, const Environment& environment) {
  locked(environment, [&] {
    StoredSettings settings = ClientSettings::loadStoredSettingsForChange(environment);
    if (!settings.remotes) throw RemoteEndpointError::endpointNotFound(endpoint.id);
    // A reference into settings, so the edits below reach the document that is saved without being
    // assigned back.
    auto& endpoints = *settings.remotes;
    auto found = findID(endpoints, endpoint.id);
    if (found == endpoints.end()) throw RemoteEndpointError::endpointNotFound(endpoint.id);
    for (auto it = endpoints.begin(); it != endpoints.end(); ++it) {
      // Skips the entry being replaced; otherwise an update that keeps its own name would be
      // refused as a duplicate.
      if (it != found && it->name == endpoint.name) throw RemoteEndpointError::duplicateName(endpoint.name);
    }
    *found = endpoint;
    ClientSettings::saveStoredSettings(settings, environment);
  });
}

void RemoteEndpointManager::remove(const std::string& id, const Environment& environment) {
  locked(environment, [&] {
    StoredSettings settings = ClientSettings::loadStoredSettingsForChange(environment);
    if (!settings.remotes) throw RemoteEndpointError::endpointNotFound(id);
    auto& endpoints = *settings.remotes;
    auto found = findID(endpoints, id);
    if (found == endpoints.end()) throw RemoteEndpointError::endpointNotFound(id);
    // Read before the erase, which invalidates found.
    bool wasActive = found->isActive;
    endpoints.erase(found);
    // With A (active), B and C in the list, removing A makes B active, while removing C changes no
    // flag. Removing the last endpoint leaves an empty list.
    if (wasActive && !endpoints.empty()) endpoints.front().isActive = true;
    ClientSettings::saveStoredSettings(settings, environment);
  });
}

void RemoteEndpointManager::setActive(const std::string& id, const Environment& environment) {
  locked(environment, [&] {
    StoredSettings settings = ClientSettings::loadStoredSettingsForChange(environment);
    // The id is checked before the loop, since an unknown id would otherwise clear the active flag
    // on the whole list.
    if (!settings.remotes || findID(*settings.remotes, id) == settings.remotes->end()) {
      throw RemoteEndpointError::endpointNotFound(id);
    }
    auto now = platform::time::now();
    for (auto& e : *settings.remotes) {
      e.isActive = e.id == id;
      if (e.isActive) e.lastUsedAt = now;
    }
    ClientSettings::saveStoredSettings(settings, environment);
  });
}

void RemoteEndpointManager::migrateIfNeeded(const Environment& environment) {
  locked(environment, [&] {
    ClientSettings::DecodedSettings decoded = ClientSettings::loadDecodedSettings(environment);
    StoredSettings& settings = decoded.settings;
    // An empty list counts as no endpoints, so migration can run again after the last one is
    // removed. With one or more entries nothing is written, which makes repeated calls harmless.
    if (settings.remotes && !settings.remotes->empty()) return;

    std::vector<RemoteEndpoint> migrated;
    auto now = platform::time::now();
    // The older pair is used only when both keys have text; a URL without a token file is passed
    // over.
    if (hasText(settings.apiURL) && hasText(settings.tokenFile)) {
      std::string tokenPath = ClientSettings::expandedTokenFile(*settings.tokenFile, environment);
      std::optional<std::string> token;
      try {
        token = ClientSettings::readToken(tokenPath);
      } catch (const ClientSettingsError&) {
        // An unreadable or empty token file still gives an endpoint, one to register later.
      }
      migrated.push_back(RemoteEndpoint{platform::text::newUUIDUpper(), kMigratedEndpointName, *settings.apiURL, token,
                                        std::nullopt, true, now, std::nullopt});
    }
    if (settings.api && hasText(settings.api->baseURL)) {
      const std::string& baseURL = *settings.api->baseURL;
      // The comparison is on exact text: a base URL that differs only by a trailing slash gives a
      // second endpoint. On a match the api block adds nothing. When both are added, the one from
      // the older keys comes first, so getActive returns it.
      if (std::none_of(migrated.begin(), migrated.end(),
                       [&](const RemoteEndpoint& e) { return e.apiURL == baseURL; })) {
        migrated.push_back(RemoteEndpoint{platform::text::newUUIDUpper(), kMigratedEndpointName, baseURL,
                                          settings.api->deviceToken, settings.api->deviceId, true, now, std::nullopt});
      }
    }
    // Comes before the fallback check, so a file with nothing to migrate returns quietly however
    // it was decoded.
    if (migrated.empty()) return;
    // Only the older keys of this file could be read; writing would drop the rest of it.
    if (decoded.throughFallback) throw ClientSettingsError::malformedSettings();
    settings.remotes = std::move(migrated);
    ClientSettings::saveStoredSettings(settings, environment);
  });
}

} // namespace vorantide::client
