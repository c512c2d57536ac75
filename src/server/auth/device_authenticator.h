#pragma once

// Devices and their bearer tokens. The server stores only the SHA-256 digest of a token
// (devices.token_hash), so a token is seen once, when it is made, and never again.
//
//   auto device = co_await auth.authenticate(request.bearerToken()); // AuthError -> 401
//
// One authenticator serves every request; it makes the tokens and leaves every statement on the
// devices table to the device store. Statements run one by one on the pool, with no surrounding
// transaction; database errors propagate unchanged.

#include "server/auth/authenticated_device.h"
#include "server/database/postgres_device_store.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vorantide::platform::pg {
class Client;
} // namespace vorantide::platform::pg

namespace vorantide::server {

class DeviceAuthenticator {
public:
  // The client is shared with the rest of the server and must outlive the authenticator.
  explicit DeviceAuthenticator(platform::pg::Client& client);

  // Stores an enabled device with that name (names need not be unique) and a new token.
  boost::asio::awaitable<NewDevice> createDevice(std::string name) const;

  // The enabled device whose token digest matches, its last sighting moved to now, in one round
  // trip. An absent or empty token is AuthError::missingToken, an unknown one invalidToken, a
  // disabled device's disabledDevice (which writes nothing). The token is taken exactly as given.
  boost::asio::awaitable<AuthenticatedDevice> authenticate(std::optional<std::string> bearerToken) const;

  // Disables every device with exactly that name; none is not an error.
  boost::asio::awaitable<void> disableDevice(std::string name) const;

  // Gives the enabled device with that id (UUID text, any case) a new token and returns it; the
  // old token stops working at once. No enabled device with that id: DeviceAccessError, and
  // nothing changes. An id that is not a UUID fails with the database's error.
  boost::asio::awaitable<std::string> refreshToken(std::string deviceId) const;

private:
  PostgresDeviceStore devices_;
};

} // namespace vorantide::server
