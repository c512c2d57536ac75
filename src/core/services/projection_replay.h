#pragma once

// Rebuilds the projection from the ledger's day files: the projection's contents are thrown
// away and every event is replayed through the reducer in file-name order, then line order
// (event timestamps play no part in the order).
//
// The events go in in large write transactions instead of one synced commit per event, so that a
// ledger of a hundred thousand events replays in seconds, far inside the lock's 300-second stale
// limit. A failure still leaves exactly the events before the failing line, as applying each in
// its own transaction would: the transaction it broke is rolled back and the events before it
// are applied again.
//
// The day files are read and decoded on a second thread, one transaction's worth of events ahead
// of the one being applied; the transactions and what a failure leaves are those of reading and
// applying in turn.

#include "core/projection/database.h"

#include <cstddef>
#include <filesystem>

namespace vorantide::core {

class ProjectionReplay {
public:
  // Events applied in one write transaction. Bounds how long other writers of the projection
  // (another process's session-id update, say) wait for the write lock.
  static constexpr std::size_t kEventsPerTransaction = 10'000;

  // Empties the four tables in one write (a failure leaves the old contents), then replays.
  // After the emptying committed, the first failure propagates unchanged and the projection
  // keeps the events applied before it: filesystem_error for a missing or unreadable events
  // directory or day file, one that is no regular file (a day file is read whole, whatever its
  // size; errc::illegal_byte_sequence for a file that is not UTF-8), platform::json::DecodingError or
  // TaskIDError for a line that is not an event (a line of blanks included; lines are read as
  // core/ledger/day_files.h splits them), the SQLite layer's error for an event the projection
  // refuses.
  // `eventsPerTransaction` (at least 1) exists for tests of the transaction boundaries.
  static void rebuild(Database& database, const std::filesystem::path& eventsDirectory,
                      std::size_t eventsPerTransaction = kEventsPerTransaction);
};

} // namespace vorantide::core
