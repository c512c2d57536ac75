/*
 * Runs the statements for devices, invitation codes and WeChat bindings through the shared client,
 * and reads from the affected row counts whether a write took place. Lookups and single updates go
 * straight to the client. registerDevice() and createInvitationCodes() hand a coroutine to
 * withTransaction() and abandon it by throwing a private exception, which they then find beneath
 * the client's TransactionError and turn into a refusal or a DeviceAccessError. The private
 * helpers take the connection as a parameter so that their writes join the transaction of the
 * caller.
 */
#include "server/database/postgres_device_store.h"

#include "platform/pg/client.h"
#include "platform/text/uuid.h"
#include "server/database/device_access_error.h"
#include "server/database/unstorable_id.h"

#include <stdexcept>
#include <string_view>

namespace vorantide::server {
namespace {

using boost::asio::awaitable;
namespace pg = platform::pg;

// ---- invitation codes ----

constexpr std::string_view kSelectInvitationCode = "SELECT used_at, revoked_at FROM invitation_codes WHERE code = $1";
// Held until the registration commits, so that a second registration with the same code waits
// here and then sees it spent.
constexpr std::string_view kLockInvitationCode =
    "SELECT used_at, revoked_at FROM invitation_codes WHERE code = $1 FOR UPDATE";
// The two IS NULL conditions make the update its own check: a spent or revoked code matches no
// row, and the affected count of 0 tells the caller.
constexpr std::string_view kSpendInvitationCode =
    "UPDATE invitation_codes SET used_at = NOW(), used_by_device_id = $2::uuid "
    "WHERE code = $1 AND used_at IS NULL AND revoked_at IS NULL";
// A code drawn twice is skipped without an error, so the transaction stays usable for the retry.
constexpr std::string_view kInsertInvitationCode =
    "INSERT INTO invitation_codes (code, created_by, max_uses) VALUES ($1, $2, 1) ON CONFLICT (code) DO NOTHING";

// The draws are pooled over the whole batch: 3 codes may take 30 draws together, however many of
// them one code uses up.
constexpr int kAttemptsPerCode = 10;

// ---- bindings ----

constexpr std::string_view kSelectDeviceAuthorization =
    "SELECT openid, device_id, invitation_code FROM device_authorizations WHERE openid = $1";
// A binding made meanwhile by a concurrent registration of the same WeChat user makes this
// insert wait for it and then do nothing.
constexpr std::string_view kBindOpenID =
    "INSERT INTO device_authorizations (openid, device_id, invitation_code) VALUES ($1, $2::uuid, $3) "
    "ON CONFLICT (openid) DO NOTHING";

// ---- devices ----

constexpr std::string_view kInsertDevice =
    "INSERT INTO devices (id, name, token_hash, enabled, created_at) VALUES ($1::uuid, $2, $3, TRUE, NOW()) "
    "RETURNING id";
// The update in the WITH runs whether or not the SELECT reads it, and the SELECT sees the row as it
// was before: a request's authentication is one round trip, and a disabled device keeps its
// last sighting.
constexpr std::string_view kSightTokenHolder =
    "WITH touched AS (UPDATE devices SET last_seen_at = NOW() WHERE token_hash = $1 AND enabled) "
    "SELECT id, name, enabled FROM devices WHERE token_hash = $1";
// There is no condition on enabled here, so a disabled device's last sighting moves too, unlike in
// kSightTokenHolder.
constexpr std::string_view kTouchDevice = "UPDATE devices SET last_seen_at = NOW() WHERE id = $1::uuid";
constexpr std::string_view kDisableDevicesByName = "UPDATE devices SET enabled = FALSE WHERE name = $1";
constexpr std::string_view kReplaceTokenDigest =
    "UPDATE devices SET token_hash = $1, last_seen_at = NOW() WHERE id = $2::uuid AND enabled = TRUE";

// Sets both texts whenever isValid is false; registerDevice() dereferences them on the strength of
// that.
InvitationCodeValidation refused(std::string_view code, std::string_view message) {
  return InvitationCodeValidation{false, std::string(code), std::string(message)};
}

// Revocation is tested before use, so a code both revoked and spent is reported as revoked.
InvitationCodeValidation validationOf(const pg::Result& rows) {
  if (rows.empty()) return refused(kInvalidInvitationCode, kInvalidInvitationCodeMessage);
  pg::Row row = rows.front();
  // Both invitation code queries select used_at as column 0 and revoked_at as column 1, and a time
  // that is not NULL is what marks the code.
  if (!row.isNull(1)) return refused(kInvitationCodeRevoked, kInvitationCodeRevokedMessage);
  if (!row.isNull(0)) return refused(kInvitationCodeUsed, kInvitationCodeUsedMessage);
  return InvitationCodeValidation{true, std::nullopt, std::nullopt};
}

// A refusal found inside the registration's transaction; thrown to roll it back.
struct RegistrationRefused : std::exception {
  RegistrationRefused(std::string_view code, std::string_view message)
      : refusal{std::string(code), std::string(message)} {}
  const char* what() const noexcept override { return refusal.code.c_str(); }
  APIErrorResponse refusal;
};

// Thrown inside the transaction to roll back every code stored so far.
struct AttemptsExhausted : std::exception {
  explicit AttemptsExhausted(int attempts) : attempts(attempts) {}
  const char* what() const noexcept override { return "invitation code attempts exhausted"; }
  int attempts;
};

} // namespace

PostgresDeviceStore::PostgresDeviceStore(pg::Client& client)
    : client_(client), logger_("VorantideServer.PostgresDeviceStore") {}

awaitable<InvitationCodeValidation> PostgresDeviceStore::validateInvitationCode(std::string code) const {
  // Such a code gets the same answer as one that is not found, without a query.
  if (namesNothingStored(code)) co_return refused(kInvalidInvitationCode, kInvalidInvitationCodeMessage);
  pg::Result rows = co_await client_.queryReadOnly(logger_, kSelectInvitationCode, code);
  co_return validationOf(rows);
}

awaitable<std::vector<std::string>> PostgresDeviceStore::createInvitationCodes(int count, std::string createdBy,
                                                                               InvitationCodeGenerator generate) const {
  // For 3 codes the limit is 30. A count of 0 gives a limit of 0, so the loop never runs and the
  // result is empty.
  const int limit = kAttemptsPerCode * count;
  // The lambda is a named local because its coroutine reaches the captures through the lambda
  // object, which must live until the transaction has ended. The codes and the attempt counter are
  // inside it, so each run of the body starts from nothing.
  auto store = [&](pg::Connection& connection) -> awaitable<std::vector<std::string>> {
    std::vector<std::string> codes;
    int attempts = 0;
    while (static_cast<int>(codes.size()) < count && attempts < limit) {
      ++attempts;
      std::string code = generate();
      pg::Result inserted = co_await connection.query(logger_, kInsertInvitationCode, code, createdBy);
      // No affected row means the code exists already, possibly from an earlier draw of this same
      // batch, since a transaction sees its own inserts. The draw still counts as an attempt.
      if (inserted.affectedRows() == 1) codes.push_back(std::move(code));
    }
    // Returning the shorter list would commit it; throwing rolls back the codes that did go in.
    if (static_cast<int>(codes.size()) < count) throw AttemptsExhausted(attempts);
    co_return codes;
  };

  std::optional<int> exhaustedAfter;
  std::vector<std::string> codes;
  try {
    codes = co_await client_.withTransaction(logger_, store);
  } catch (const pg::TransactionError&) {
    // The exception thrown in the body arrives wrapped in a TransactionError. If the cause is
    // anything other than exhausted attempts, the original error goes on unchanged.
    const AttemptsExhausted* exhausted = pg::lookThroughAs<AttemptsExhausted>(std::current_exception());
    if (!exhausted) throw;
    exhaustedAfter = exhausted->attempts;
  }
  // Thrown after the handler has ended, from the number carried out of it.
  if (exhaustedAfter) throw DeviceAccessError::invitationCodesExhausted(*exhaustedAfter);
  co_return codes;
}

awaitable<std::optional<DeviceAuthorization>> PostgresDeviceStore::getDeviceAuthorization(std::string openid) const {
  pg::Result rows = co_await client_.queryReadOnly(logger_, kSelectDeviceAuthorization, openid);
  if (rows.empty()) co_return std::nullopt;
  pg::Row row = rows.front();
  // The three columns are all text, so a changed order in kSelectDeviceAuthorization would mix up
  // the fields without a decoding error.
  co_return DeviceAuthorization{row.get<std::string>(0), row.get<std::string>(1), row.get<std::string>(2)};
}

awaitable<DeviceRegistrationResult> PostgresDeviceStore::registerDevice(std::string invitationCode, std::string openid,
                                                                        std::string deviceName,
                                                                        std::string tokenDigest) const {
  auto writes = [&](pg::Connection& connection) -> awaitable<std::string> {
    // The lock comes before any write, so a competing registration with this code waits here and
    // has no device row to undo when it is refused.
    pg::Result code = co_await connection.query(logger_, kLockInvitationCode, invitationCode);
    InvitationCodeValidation validation = validationOf(code);
    if (!validation.isValid) throw RegistrationRefused(*validation.errorCode, *validation.errorMessage);
    std::string name = deviceName;
    std::string digest = tokenDigest;
    // The device is stored before the other two writes because both of them refer to its id.
    std::string deviceID = co_await insertDevice(connection, std::move(name), std::move(digest));
    bool spent = co_await markInvitationCodeUsed(connection, invitationCode, deviceID);
    if (!spent) throw RegistrationRefused(kInvitationCodeUsed, kInvitationCodeUsedMessage);
    bool bound = co_await saveDeviceAuthorization(connection, openid, deviceID, invitationCode);
    // An existing binding is discovered only at this last step. Throwing undoes the device and the
    // spending as well, so the invitation code remains usable after this refusal.
    if (!bound) throw RegistrationRefused(kAlreadyRegistered, kAlreadyRegisteredMessage);
    co_return deviceID;
  };

  DeviceRegistrationResult result;
  try {
    result.deviceID = co_await client_.withTransaction(logger_, writes);
  } catch (const pg::TransactionError&) {
    const RegistrationRefused* refused = pg::lookThroughAs<RegistrationRefused>(std::current_exception());
    if (!refused) throw;
    // Copied into the result, because the pointer leads into the exception being handled and is
    // not to be used after this block.
    result.refusal = refused->refusal;
  }
  co_return result;
}

awaitable<std::string> PostgresDeviceStore::createDevice(std::string name, std::string tokenDigest) const {
  // A single INSERT is atomic by itself, so a borrowed connection is enough and no transaction is
  // opened.
  auto insert = [&](pg::Connection& connection) { return insertDevice(connection, name, tokenDigest); };
  std::string id = co_await client_.withConnection(logger_, insert);
  co_return id;
}

awaitable<std::optional<TokenHolder>> PostgresDeviceStore::sightTokenHolder(std::string tokenDigest) const {
  // Stamping the sighting twice is harmless, so a lost session does not cost the request.
  pg::Result rows = co_await client_.queryIdempotent(logger_, kSightTokenHolder, tokenDigest);
  if (rows.empty()) co_return std::nullopt;
  pg::Row row = rows.front();
  // A disabled device is returned as well, with enabled false, so a found holder does not by
  // itself mean that the token may be used.
  co_return TokenHolder{row.get<std::string>(0), row.get<std::string>(1), row.get<bool>(2)};
}

awaitable<void> PostgresDeviceStore::touchDevice(std::string deviceID) const {
  co_await client_.queryIdempotent(logger_, kTouchDevice, deviceID);
}

awaitable<void> PostgresDeviceStore::disableDevices(std::string name) const {
  co_await client_.query(logger_, kDisableDevicesByName, name);
}

awaitable<bool> PostgresDeviceStore::replaceTokenDigest(std::string deviceID, std::string tokenDigest) const {
  // The digest is $1 and the id $2, the reverse of this method's parameters; both are strings, so
  // a swap would still compile.
  pg::Result result = co_await client_.query(logger_, kReplaceTokenDigest, tokenDigest, deviceID);
  // False covers an unknown id and a disabled device alike.
  co_return result.affectedRows() != 0;
}

awaitable<std::string> PostgresDeviceStore::insertDevice(pg::Connection& connection, std::string name,
                                                         std::string tokenDigest) const {
  // The id is made here and passed as $1, so the insert does not depend on a default in the
  // database.
  std::string id = platform::text::newUUIDUpper();
  pg::Result rows = co_await connection.query(logger_, kInsertDevice, id, name, tokenDigest);
  // The id is read back from the row the insert made, never looked up by name: names repeat.
  if (rows.empty()) throw std::runtime_error("device insert returned no row");
  co_return rows.front().get<std::string>(0);
}

awaitable<bool> PostgresDeviceStore::markInvitationCodeUsed(pg::Connection& connection, std::string code,
                                                            std::string deviceId) const {
  // Through client_ this could run in another session, which would not see the uncommitted device
  // and would wait for the row lock that the registration itself holds.
  pg::Result spent = co_await connection.query(logger_, kSpendInvitationCode, code, deviceId);
  co_return spent.affectedRows() != 0;
}

awaitable<bool> PostgresDeviceStore::saveDeviceAuthorization(pg::Connection& connection, std::string openid,
                                                             std::string deviceId, std::string invitationCode) const {
  pg::Result bound = co_await connection.query(logger_, kBindOpenID, openid, deviceId, invitationCode);
  // No affected row is the ON CONFLICT case: the earlier binding stays as it was, and
  // registerDevice() rolls back on the false.
  co_return bound.affectedRows() != 0;
}

} // namespace vorantide::server
