/*
 * Finds a ledger's day files in replay order and loads one at a time as checked UTF-8 text with
 * views of its lines. The views borrow from the text in the same heap object, so they last only as
 * long as the pointer that readDayFile returns.
 */
#include "core/ledger/day_files.h"

#include "platform/fs/file_io.h"
#include "platform/text/unicode.h"

#include <algorithm>
#include <system_error>

namespace vorantide::core {

namespace fs = std::filesystem;

std::vector<fs::path> listDayFiles(const fs::path& eventsDirectory) {
  // The system would read the path only up to a NUL, and so list another directory than the one
  // named: no directory's path holds one.
  if (eventsDirectory.native().find('\0') != std::string::npos) {
    throw fs::filesystem_error("No directory's path holds NUL", eventsDirectory,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(eventsDirectory)) {
    if (entry.path().extension() == ".jsonl") files.push_back(entry.path());
  }
  // directory_iterator promises no order, so this sort alone makes the replay order repeatable.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  return files;
}

std::vector<std::string_view> splitDayFileLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // For "a\r\n\r\nb\r" this yields "a" and "b\r": the middle line is empty once its carriage
  // return is gone, and a last line without a line feed keeps its own.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text.substr(start);
      start = text.size();
    } else {
      line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = end + 1;
    }
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::unique_ptr<const DayFileText> readDayFile(const fs::path& path, std::optional<std::uintmax_t> maxBytes) {
  auto file = std::make_unique<DayFileText>();
  file->text = platform::fs::readRegularFile(path, maxBytes, "event file");
  if (!platform::text::isValidUTF8(file->text)) {
    throw fs::filesystem_error("The event file is not valid UTF-8 text", path,
                               std::make_error_code(std::errc::illegal_byte_sequence));
  }
  // Split only after text is in its final place: moving a short string can relocate its characters
  // and leave the views dangling.
  file->lines = splitDayFileLines(file->text);
  return file;
}

} // namespace vorantide::core
