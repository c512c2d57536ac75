#pragma once

// Reading a ledger's day files (events/<yyyy-MM-dd>.jsonl): the one reader for every program
// that replays or copies them. Both calls block.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorantide::core {

// The ".jsonl" entries (extension exactly "jsonl", hidden ones included, no descent) of the events
// directory, ascending by file name in byte order: day files are named by their date, so name
// order is date order. A directory that cannot be listed, or whose path holds NUL, throws
// std::filesystem::filesystem_error.
std::vector<std::filesystem::path> listDayFiles(const std::filesystem::path& eventsDirectory);

// One day file's text and its non-empty lines. Pinned in memory: the lines point into text.
struct DayFileText {
  std::string text;
  // Split at every line feed, a carriage return right before it taken away with it; empty lines
  // dropped (a line of blanks stays). lines[i] is the file's non-empty line number i + 1.
  std::vector<std::string_view> lines;

  DayFileText() = default;
  DayFileText(const DayFileText&) = delete;
  DayFileText& operator=(const DayFileText&) = delete;
};

// Reads a whole day file, whatever its size unless the caller sets `maxBytes`: only a regular
// file, opened without blocking and examined before any read (platform::fs::readRegularFile), so
// that a FIFO or a device cannot stall the reader. Throws std::filesystem::filesystem_error when
// the file cannot be opened or read, is no regular file, holds more than `maxBytes` bytes, or is
// not valid UTF-8 (errc::illegal_byte_sequence).
std::unique_ptr<const DayFileText> readDayFile(const std::filesystem::path& path,
                                               std::optional<std::uintmax_t> maxBytes = std::nullopt);

// The splitting rule of readDayFile, on its own.
std::vector<std::string_view> splitDayFileLines(std::string_view text);

} // namespace vorantide::core
