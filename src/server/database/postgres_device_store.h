#pragma once

// Device access in PostgreSQL: the devices themselves (every statement on the devices table is
// here), invitation codes and the bindings of WeChat users to devices (device_authorizations).
// Tokens are made elsewhere (server/auth/device_token.h): this store sees only their digests.
//
// A plain value over the shared client: copies are interchangeable, nothing is cached. Lookups run
// as single statements on the pool; a registration and a batch of new invitation codes are one
// transaction each. Every statement and transaction carries the store's logger, labelled
// "VorantideServer.PostgresDeviceStore". Failures of the client (lost connection, a server error, a row that does not
// decode) reach the caller unchanged.

#include "platform/log/logger.h"
#include "server/api/device_records.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorantide::platform::pg {
class Client;
class Connection;
} // namespace vorantide::platform::pg

namespace vorantide::server {

// A device just stored, with the token that nobody else will ever see.
struct NewDevice {
  std::string id; // upper-case UUID text
  std::string token;

  friend bool operator==(const NewDevice&, const NewDevice&) = default;
};

// The device that holds a token, as found by the token's digest.
struct TokenHolder {
  std::string id; // upper-case UUID text
  std::string name;
  bool enabled = false;

  friend bool operator==(const TokenHolder&, const TokenHolder&) = default;
};

// The verdict on an invitation code. errorCode and errorMessage, the envelope's error, are present
// exactly when the code may not be used.
struct InvitationCodeValidation {
  bool isValid = false;
  std::optional<std::string> errorCode;
  std::optional<std::string> errorMessage;
};

// One binding of a WeChat user to a device.
struct DeviceAuthorization {
  std::string openid;
  std::string deviceId; // upper-case UUID text
  std::string invitationCode;
};

// What a registration's writes ended in: all of them committed and `deviceID` is the new device's
// id (upper-case UUID text), or all were rolled back and `refusal` is the envelope's error.
struct DeviceRegistrationResult {
  std::optional<std::string> deviceID;
  std::optional<APIErrorResponse> refusal;
};

class PostgresDeviceStore {
public:
  using InvitationCodeGenerator = std::function<std::string()>;

  // The client is shared with the rest of the server and must outlive every copy of the store.
  explicit PostgresDeviceStore(platform::pg::Client& client);

  // ---- invitation codes ----

  // The code exactly as given (no trimming, the database's text equality). No such code:
  // INVALID_INVITATION_CODE; revoked: INVITATION_CODE_REVOKED, also when it is spent as well;
  // spent: INVITATION_CODE_USED, whatever its max_uses.
  boost::asio::awaitable<InvitationCodeValidation> validateInvitationCode(std::string code) const;

  // Stores `count` new unspent codes made by `generate`, created by `createdBy`, all in one
  // transaction, and returns them in the order made. A code that already exists is drawn again,
  // up to 10 x count attempts in all; running out throws
  // DeviceAccessError::invitationCodesExhausted and stores nothing. Any other failure also rolls
  // back every code of the call and propagates.
  boost::asio::awaitable<std::vector<std::string>> createInvitationCodes(int count, std::string createdBy,
                                                                         InvitationCodeGenerator generate) const;

  // ---- bindings ----

  // The binding of that openid, or none.
  boost::asio::awaitable<std::optional<DeviceAuthorization>> getDeviceAuthorization(std::string openid) const;

  // The writes of a registration, in one transaction: the code is validated again under a row
  // lock, then an enabled device named `deviceName` is stored with `tokenDigest`, the code is spent on it and the openid is bound
  // to it. A second registration with the same code waits for the lock and then finds the code
  // spent (INVITATION_CODE_USED); one for a WeChat user bound meanwhile finds the binding
  // (ALREADY_REGISTERED). A refusal or a failure leaves no row behind.
  boost::asio::awaitable<DeviceRegistrationResult> registerDevice(std::string invitationCode, std::string openid,
                                                                  std::string deviceName,
                                                                  std::string tokenDigest) const;

  // ---- devices ----

  // Stores an enabled device with that name (names need not be unique) and token digest; returns
  // its new id (upper-case UUID text).
  boost::asio::awaitable<std::string> createDevice(std::string name, std::string tokenDigest) const;

  // The device whose token has that digest, or none, in one statement that also moves an enabled
  // device's last sighting to the database's now; a disabled device is found but not touched.
  boost::asio::awaitable<std::optional<TokenHolder>> sightTokenHolder(std::string tokenDigest) const;

  // Moves the device's last sighting to the database's now; an unknown id changes nothing. The
  // id is UUID text in any letter case.
  boost::asio::awaitable<void> touchDevice(std::string deviceID) const;

  // Disables every device with exactly that name; none is not an error.
  boost::asio::awaitable<void> disableDevices(std::string name) const;

  // Gives the enabled device with that id (UUID text, any case) the new digest and moves its last
  // sighting to now; false, changing nothing, when no enabled device has that id. An id that is
  // not a UUID fails with the database's error.
  boost::asio::awaitable<bool> replaceTokenDigest(std::string deviceID, std::string tokenDigest) const;

private:
  // Stores the device on a connection the caller holds, inside the caller's transaction.
  boost::asio::awaitable<std::string> insertDevice(platform::pg::Connection& connection, std::string name,
                                                   std::string tokenDigest) const;
  // Spends an unspent, unrevoked code on the device; false when the code was no longer free.
  boost::asio::awaitable<bool> markInvitationCodeUsed(platform::pg::Connection& connection, std::string code,
                                                      std::string deviceId) const;
  // Binds the openid to the device; false when the openid is bound already.
  boost::asio::awaitable<bool> saveDeviceAuthorization(platform::pg::Connection& connection, std::string openid,
                                                       std::string deviceId, std::string invitationCode) const;

  platform::pg::Client& client_;
  platform::log::Logger logger_;
};

} // namespace vorantide::server
