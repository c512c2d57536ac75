#include "server/auth/device_authenticator.h"

#include "platform/pg/client.h"
#include "platform/text/uuid.h"
#include "server/auth/device_token.h"
#include "server/database/device_access_error.h"
#include "server/auth/auth_error.h"

#include <stdexcept>

namespace vorantide::server {
namespace {

constexpr std::string_view kInsertDevice =
    "INSERT INTO devices (id, name, token_hash, enabled, created_at) VALUES ($1::uuid, $2, $3, TRUE, NOW()) "
    "RETURNING id";
constexpr std::string_view kSelectDeviceByTokenHash =
    "SELECT id, name, enabled FROM devices WHERE token_hash = $1 LIMIT 1";
constexpr std::string_view kDisableDevicesByName = "UPDATE devices SET enabled = FALSE WHERE name = $1";
constexpr std::string_view kReplaceToken =
    "UPDATE devices SET token_hash = $1, last_seen_at = NOW() WHERE id = $2::uuid AND enabled = TRUE";

} // namespace

DeviceAuthenticator::DeviceAuthenticator(platform::pg::Client& client) : client_(&client), devices_(client) {}

boost::asio::awaitable<NewDevice> DeviceAuthenticator::createDevice(std::string name) const {
  auto insert = [this, &name](platform::pg::Connection& connection) { return createDevice(connection, name); };
  NewDevice device = co_await client_->withConnection(insert);
  co_return device;
}

boost::asio::awaitable<NewDevice> DeviceAuthenticator::createDevice(platform::pg::Connection& connection,
                                                                    std::string name) const {
  std::string token = newDeviceToken();
  std::string id = platform::text::newUUIDUpper();
  std::string digest = tokenDigest(token);
  platform::pg::Result rows = co_await connection.query(kInsertDevice, id, name, digest);
  // The id is read back from the row the insert made, never looked up by name: names repeat.
  if (rows.empty()) throw std::runtime_error("device insert returned no row");
  co_return NewDevice{rows.front().get<std::string>(0), std::move(token)};
}

boost::asio::awaitable<AuthenticatedDevice> DeviceAuthenticator::authenticate(
    std::optional<std::string> bearerToken) const {
  if (!bearerToken || bearerToken->empty()) throw AuthError(AuthError::Kind::missingToken);
  std::string digest = tokenDigest(*bearerToken);
  platform::pg::Result rows = co_await client_->query(kSelectDeviceByTokenHash, digest);
  if (rows.empty()) throw AuthError(AuthError::Kind::invalidToken);
  platform::pg::Row row = rows.front();
  AuthenticatedDevice device{row.get<std::string>(0), row.get<std::string>(1), row.get<bool>(2)};
  if (!device.enabled) throw AuthError(AuthError::Kind::disabledDevice);
  co_await devices_.touchDevice(device.id);
  co_return device;
}

boost::asio::awaitable<void> DeviceAuthenticator::disableDevice(std::string name) const {
  co_await client_->query(kDisableDevicesByName, name);
}

boost::asio::awaitable<std::string> DeviceAuthenticator::refreshToken(std::string deviceId) const {
  std::string token = newDeviceToken();
  std::string digest = tokenDigest(token);
  platform::pg::Result result = co_await client_->query(kReplaceToken, digest, deviceId);
  // A token that authenticates nothing is no answer: say that no device took it.
  if (result.affectedRows() == 0) throw DeviceAccessError::noEnabledDevice();
  co_return token;
}

} // namespace vorantide::server
