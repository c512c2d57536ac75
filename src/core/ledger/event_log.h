#pragma once

#include "core/models/event.h"

#include <filesystem>

namespace vorantide::core {

// Appends events to the ledger's day files: "<yyyy-MM-dd>.jsonl" named by the UTC date of each
// event's own timestamp, one compact JSON object with sorted keys per line.
//
// Takes no lock: writers of one ledger hold its LockFile around their appends. Each line still
// goes down in a single O_APPEND write, so even writers that do not take turns never tear or
// glue lines.
struct EventLog {
  std::filesystem::path eventsDirectory;

  // Creates the directory and the day file when missing. Throws the encoder's error before
  // anything is written, or std::filesystem::filesystem_error.
  void append(const Event& event) const;

  // The day file that an event with this timestamp goes to.
  std::filesystem::path dayFile(platform::time::Timestamp timestamp) const;
};

} // namespace vorantide::core
