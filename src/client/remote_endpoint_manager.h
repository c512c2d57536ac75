#pragma once

// The list of remote servers a client knows, kept under "remotes" in the settings file. Every
// operation, reading ones included, is one read (or read-modify-write) inside the settings lock
// (2 s time-out), so concurrent changes from threads and processes never lose one another.
// Rules kept here: names are unique (exact text), the first endpoint added is active, deleting
// the active endpoint activates the first remaining one, activating one deactivates the rest.
//
// Besides its own RemoteEndpointError cases, each operation passes on the ClientSettingsError of
// the lock, of reading and of writing the file, with the file unchanged. A change refuses a
// settings file that only decodes through the older-keys fallback (malformedSettings), since
// writing it back would lose its endpoints.

#include "client/environment.h"
#include "client/remote_endpoint.h"

#include <optional>
#include <string>
#include <vector>

namespace vorantide::client {

class RemoteEndpointManager {
public:
  // The name given to endpoints made from older settings ("default remote").
  static constexpr const char* kMigratedEndpointName = "默认远端";

  RemoteEndpointManager() = delete;

  static std::vector<RemoteEndpoint> list(const Environment& environment);
  // The first endpoint marked active; none when no endpoint is.
  static std::optional<RemoteEndpoint> getActive(const Environment& environment);
  static std::optional<RemoteEndpoint> get(const std::string& id, const Environment& environment);

  // Appends the endpoint (made active when the list was empty). duplicateName when its name is
  // taken.
  static void add(const RemoteEndpoint& endpoint, const Environment& environment);
  // Replaces the endpoint with the same id in place, all fields. endpointNotFound, duplicateName.
  static void update(const RemoteEndpoint& endpoint, const Environment& environment);
  // Deletes the endpoint with that id. endpointNotFound.
  static void remove(const std::string& id, const Environment& environment);
  // Makes that endpoint the only active one and stamps its lastUsedAt. endpointNotFound.
  static void setActive(const std::string& id, const Environment& environment);

  // With no endpoints yet, turns the older apiURL/tokenFile keys and the api block into active
  // endpoints named kMigratedEndpointName (at most two; one when both name the same URL). An
  // unreadable token file leaves the endpoint without a token. Writes nothing when there is
  // nothing to migrate.
  static void migrateIfNeeded(const Environment& environment);
};

} // namespace vorantide::client
