#pragma once

#include <cstdint>

namespace vorantide::server {

// What one import of a ledger did.
struct ImportResult {
  // Events inserted into `events` by this import.
  std::int64_t importedEvents = 0;
  // Event files found: every ".jsonl" entry of the events directory, also one without a line.
  std::int64_t importedFiles = 0;

  friend bool operator==(const ImportResult&, const ImportResult&) = default;
};

} // namespace vorantide::server
