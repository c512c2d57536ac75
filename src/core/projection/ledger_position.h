#pragma once

// How far into the ledger the projection has applied: every line of the day files before this
// point is in the projection, and none after it. It is written in the same transaction as the
// rows of the events it covers, so that a crash at any moment leaves the two in agreement, and
// whoever next holds the ledger's lock applies what lies beyond it before choosing a number.

#include "platform/sqlite/connection.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vorantide::core {

struct LedgerPosition {
  // A day file's name, such as "2025-03-01.jsonl"; empty before the first file. Day files are
  // applied in name order, so every line of the files named before it is applied too.
  std::string file;
  // The bytes of `file` applied: the end of its last applied line, line feed included.
  std::uintmax_t offset = 0;

  friend bool operator==(const LedgerPosition&, const LedgerPosition&) = default;
};

// None when the projection does not know how far it is: a projection made before positions were
// kept, or one that was never written.
std::optional<LedgerPosition> readLedgerPosition(platform::sqlite::Connection& db);
void writeLedgerPosition(platform::sqlite::Connection& db, const LedgerPosition& position);

// True when the four tables hold no row: such a projection is at the start of any ledger.
bool projectionIsEmpty(platform::sqlite::Connection& db);

} // namespace vorantide::core
