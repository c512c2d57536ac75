/*
 * Sends the lock statement on the caller's own connection, because on another one the lock would
 * belong to a different transaction.
 */
#include "server/database/event_append_lock.h"

#include "platform/pg/connection.h"

namespace vorantide::server {

boost::asio::awaitable<void> takeEventAppendLock(platform::pg::Connection& connection,
                                                 const platform::log::Logger& logger) {
  co_await connection.query(logger, kTakeEventAppendLockSQL);
}

} // namespace vorantide::server
