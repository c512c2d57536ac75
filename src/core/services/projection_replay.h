#pragma once

// Brings the projection level with the ledger's day files by replaying their lines through the
// reducer, in file-name order, then line order (event timestamps play no part in the order).
//
// The projection records how far into the ledger it has applied (core/projection/ledger_position.h),
// in the same transaction as the rows of the lines it covers. A rebuild empties the tables and
// moves that position to the ledger's start; a catch-up applies whatever lies beyond it. So a
// rebuild that is cut short (its process killed, its last transaction lost) is simply taken up
// where it stopped by the next catch-up, and a line whose writer died before the projection took
// it is applied before anyone chooses the next number.
//
// The events go in in large write transactions instead of one synced commit per event, so that a
// ledger of a hundred thousand events replays in seconds, far inside the lock's 300-second stale
// limit. A failure still leaves exactly the events before the failing line, as applying each in
// its own transaction would: the transaction it broke is rolled back and the events before it
// are applied again. The day files are read and decoded on a second thread, one transaction's
// worth of events ahead of the one being applied.
//
// An error that comes from one line (it is no event, or the projection refuses it) names the
// line and its day file: platform::json::DecodingError and platform::sqlite::DatabaseError carry
// "(line <n> of <path>)" at the end of their text, their kind unchanged.

#include "core/projection/database.h"
#include "core/projection/ledger_position.h"

#include <cstddef>
#include <filesystem>

namespace vorantide::core {

class ProjectionReplay {
public:
  // Events applied in one write transaction. Bounds how long other writers of the projection
  // (another process's session-id update, say) wait for the write lock.
  static constexpr std::size_t kEventsPerTransaction = 10'000;

  // Who runs a catch-up: a holder of the ledger's lock, or anyone (opening a service).
  enum class Access { lockHeld, lockFree };

  // Empties the four tables and moves the position to the ledger's start in one write (a failure
  // leaves the old contents), then replays every day file. After the emptying committed, the
  // first failure propagates and the projection keeps the events applied before it:
  // filesystem_error for a missing or unreadable events directory or day file, one that is no
  // regular file (errc::illegal_byte_sequence for a file that is not UTF-8),
  // platform::json::DecodingError or TaskIDError for a line that is not an event (a line of
  // blanks included; lines are read as core/ledger/day_files.h splits them), the SQLite layer's
  // error for an event the projection refuses. Its position then stays before the failing line,
  // so every later catch-up stops at the same line with the same error until the ledger is mended
  // and a rebuild succeeds. The caller holds the ledger's lock.
  // `eventsPerTransaction` (at least 1) exists for tests of the transaction boundaries.
  static void rebuild(Database& database, const std::filesystem::path& eventsDirectory,
                      std::size_t eventsPerTransaction = kEventsPerTransaction);

  // Applies every line beyond the projection's position. When nothing lies beyond it, costs a
  // read of the position, a listing of the events directory's names and a stat of one day file.
  // A projection that does not know its position is rebuilt when the lock is held; without the
  // lock only an empty one is filled, and any other is left to the next holder. Errors as for
  // rebuild; nothing is applied past a failing line.
  static void catchUp(Database& database, const std::filesystem::path& eventsDirectory, Access access,
                      std::size_t eventsPerTransaction = kEventsPerTransaction);

  // Inside a write transaction of the caller: applies the lines from `from` up to `until` (the
  // end of a line), for a writer whose own line landed beyond lines that another writer appended
  // without the lock and has not yet applied. Does not move the position. Errors as for rebuild.
  static void applyRange(platform::sqlite::Connection& db, const std::filesystem::path& eventsDirectory,
                         const LedgerPosition& from, const LedgerPosition& until);
};

} // namespace vorantide::core
