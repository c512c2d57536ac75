#pragma once

// The blocking file work of a ledger import: listing the events directory and reading one event
// file. Both block; the importer runs them on the blocking pool, never on an I/O thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorantide::server {

// The largest event file an import reads. A day of events is far below it; a file beyond it is
// almost surely not an event file, and reading it whole would take that much memory.
inline constexpr std::uintmax_t kMaxEventFileBytes = 256u * 1024u * 1024u;

// The ".jsonl" entries (extension exactly "jsonl", hidden ones included, no descent) of the events
// directory, ascending by file name in byte order, so that day files come in date order.
// Nothing at the path (a dangling link included): ImportError::ledgerNotFound with the path.
// A path that cannot be listed: std::filesystem::filesystem_error.
std::vector<std::filesystem::path> listEventFiles(const std::filesystem::path& eventsDirectory);

// One event file's text and its non-empty lines. Pinned in memory: the lines point into text.
struct EventFileText {
  std::string text;
  // Split at every line feed, a carriage return right before it taken away with it; empty lines
  // dropped (a line of blanks stays). lines[i] is the file's line number i + 1 for the import.
  std::vector<std::string_view> lines;

  EventFileText() = default;
  EventFileText(const EventFileText&) = delete;
  EventFileText& operator=(const EventFileText&) = delete;
};

// Reads a whole event file. Only a regular file is read: the file is opened without blocking and
// examined before any read, so that a FIFO or a device cannot stall the import. Throws
// std::filesystem::filesystem_error when the file cannot be opened or read, is no regular file,
// holds more than `maxBytes` bytes, or is not valid UTF-8.
std::unique_ptr<const EventFileText> readEventFile(const std::filesystem::path& path,
                                                   std::uintmax_t maxBytes = kMaxEventFileBytes);

// The splitting rule of readEventFile, on its own.
std::vector<std::string_view> splitEventLines(std::string_view text);

} // namespace vorantide::server
