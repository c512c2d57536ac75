#pragma once

#include "core/models/event.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace vorantide::core {

// Appends events to the ledger's day files: "<yyyy-MM-dd>.jsonl" named by the UTC date of each
// event's own timestamp, one compact JSON object with sorted keys per line.
//
// Takes no ledger lock: writers of one ledger hold its LockFile around their appends. Each line
// still goes down in a single O_APPEND write, so even writers that do not take turns never tear
// or glue lines; the write holds a shared lock on the day file, which only a take-back (retract)
// excludes.
struct EventLog {
  // Where one appended line went, so that it can be taken back.
  struct Appended {
    std::filesystem::path file;
    std::uintmax_t offset = 0;
    std::string line; // with its line feed
  };

  std::filesystem::path eventsDirectory;

  // Creates the directory and the day file when missing. The line (and a new file's or
  // directory's entry) is on the disk when append returns. Only a regular day file is written
  // to: a FIFO, a device or a symbolic link in its place is refused, naming it. A write that
  // fails part-way (a full disk) leaves the file as it was. Throws the encoder's error before
  // anything is written, or std::filesystem::filesystem_error.
  Appended append(const Event& event) const;

  // Takes an appended line back out of its day file, for a change that failed after its append:
  // the file is cut back to where the line began, but only while the line is still exactly the
  // file's tail; otherwise (someone wrote after it or changed the file) nothing is touched and
  // the answer is false. A day file that the append created is left empty, which every reader
  // of the ledger takes as a day without events. Check and cut are one step against every
  // append() (platform::fs::truncateAppended), the ones made without the ledger's lock included.
  // I/O failures throw std::filesystem::filesystem_error.
  bool retract(const Appended& appended) const;

  // The day file that an event with this timestamp goes to.
  std::filesystem::path dayFile(platform::time::Timestamp timestamp) const;
};

} // namespace vorantide::core
