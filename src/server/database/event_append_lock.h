#pragma once

// Event ids come from a sequence when the row is inserted but become visible only when the
// transaction commits. Two writers could therefore commit out of id order, and a device that pages
// the feed by cursor (or starts from a snapshot's high watermark) would step over the smaller id
// for good. Every transaction that appends events takes this transaction-scoped advisory lock right
// before its first event insert and holds it until it ends, so ids are handed out in commit order.
//
// Everything that inserts into `events` takes it: the task store and the ledger importer. A
// transaction that also takes the task-number lock takes that one first. Take it before any row
// lock of the transaction, so that no two writers can wait on each other.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

namespace vorantide::platform::log {
class Logger;
}
namespace vorantide::platform::pg {
class Connection;
}

namespace vorantide::server {

// Distinct from the task-number lock (48434).
inline constexpr std::int64_t kEventAppendLockKey = 48435;
inline constexpr std::string_view kTakeEventAppendLockSQL = "SELECT pg_advisory_xact_lock(48435);";

// Waits for the lock on `connection`, which must be inside a transaction.
boost::asio::awaitable<void> takeEventAppendLock(platform::pg::Connection& connection,
                                                 const platform::log::Logger& logger);

} // namespace vorantide::server
