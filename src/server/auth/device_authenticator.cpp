/*
 * Makes device tokens and checks presented ones, passing the device store only digests. Creation
 * and refresh both make a token, digest it, store the digest and then return the plain token to
 * the caller. Authentication digests what it is given and looks up the holder by that digest.
 */
#include "server/auth/device_authenticator.h"

#include "server/auth/auth_error.h"
#include "server/auth/device_token.h"
#include "server/database/device_access_error.h"

namespace vorantide::server {

DeviceAuthenticator::DeviceAuthenticator(platform::pg::Client& client) : devices_(client) {}

boost::asio::awaitable<NewDevice> DeviceAuthenticator::createDevice(std::string name) const {
  std::string token = newDeviceToken();
  std::string digest = tokenDigest(token);
  std::string id = co_await devices_.createDevice(std::move(name), std::move(digest));
  // The plain token leaves only here, once the store has returned an id; if the store throws, the
  // caller gets no token.
  co_return NewDevice{std::move(id), std::move(token)};
}

boost::asio::awaitable<AuthenticatedDevice> DeviceAuthenticator::authenticate(
    std::optional<std::string> bearerToken) const {
  // Rejected before any digest is made or any statement runs.
  if (!bearerToken || bearerToken->empty()) throw AuthError(AuthError::Kind::missingToken);
  std::string digest = tokenDigest(*bearerToken);
  std::optional<TokenHolder> holder = co_await devices_.sightTokenHolder(std::move(digest));
  if (!holder) throw AuthError(AuthError::Kind::invalidToken);
  // Tested after the lookup, so a disabled device is told apart from an unknown token.
  if (!holder->enabled) throw AuthError(AuthError::Kind::disabledDevice);
  co_return AuthenticatedDevice{std::move(holder->id), std::move(holder->name)};
}

boost::asio::awaitable<void> DeviceAuthenticator::disableDevice(std::string name) const {
  co_await devices_.disableDevices(std::move(name));
}

boost::asio::awaitable<std::string> DeviceAuthenticator::refreshToken(std::string deviceId) const {
  std::string token = newDeviceToken();
  std::string digest = tokenDigest(token);
  bool replaced = co_await devices_.replaceTokenDigest(std::move(deviceId), std::move(digest));
  // A token that authenticates nothing is no answer: say that no device took it.
  if (!replaced) throw DeviceAccessError::noEnabledDevice();
  co_return token;
}

} // namespace vorantide::server
