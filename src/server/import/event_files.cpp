/*
 * Lists a ledger's event files in a fixed order and reads one of them into memory as checked,
 * split text. Reading goes from open and examination through a bounded read loop to the UTF-8
 * check, and splits last. Failures surface as exceptions, and the descriptor is closed on every
 * way out.
 */
#include "server/import/event_files.h"

#include "platform/text/unicode.h"
#include "server/import/import_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace vorantide::server {
namespace {

namespace fs = std::filesystem;

// Owns one descriptor. Copying is deleted because two owners would close the same number twice.
class FileDescriptor {
public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

[[noreturn]] void fail(const std::string& what, const fs::path& path, std::error_code code) {
  throw fs::filesystem_error(what, path, code);
}

// Reads errno, so call it directly after the failed call, before another can overwrite it.
[[noreturn]] void failErrno(const std::string& what, const fs::path& path) {
  fail(what, path, std::error_code(errno, std::generic_category()));
}

} // namespace

std::vector<fs::path> listEventFiles(const fs::path& eventsDirectory) {
  std::error_code code;
  fs::file_status status = fs::status(eventsDirectory, code);
  // Tested before the error code, which may be set for a missing path too.
  if (status.type() == fs::file_type::not_found) throw ImportError::ledgerNotFound(eventsDirectory.string());
  if (code) fail("Cannot inspect the events directory", eventsDirectory, code);

  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(eventsDirectory)) {
    if (entry.path().extension() == ".jsonl") files.push_back(entry.path());
  }
  // Directory iteration has no specified order.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  return files;
}

// The views point into the caller's text, which must outlive them. "a\r\n\nb" gives "a" and "b".
std::vector<std::string_view> splitEventLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line;
    if (end == std::string_view::npos) {
      // A last line without a line feed keeps a trailing carriage return.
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

std::unique_ptr<const EventFileText> readEventFile(const fs::path& path, std::uintmax_t maxBytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) failErrno("Cannot open the event file", path);

  struct stat info {};
  // Examines the open descriptor, not the path, so the file checked is the one read even if the
  // path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) failErrno("Cannot examine the event file", path);
  if (!S_ISREG(info.st_mode)) {
    fail("The event file is not a regular file", path, std::make_error_code(std::errc::invalid_argument));
  }
  const std::string tooLarge = "The event file is larger than " + std::to_string(maxBytes) + " bytes";
  if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
    fail(tooLarge, path, std::make_error_code(std::errc::file_too_large));
  }

  auto file = std::make_unique<EventFileText>();
  std::string& text = file->text;
  // The size may change while the file is read (an appending writer): read to the end, but never
  // past the limit.
  text.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t used = 0;
  // The spare byte lets an unchanged file finish without growing: 10 bytes get a buffer of 11, and
  // the second read asks for 1 and returns 0.
  for (;;) {
    if (used == text.size()) {
      if (used > maxBytes) fail(tooLarge, path, std::make_error_code(std::errc::file_too_large));
      // Doubles up to one byte past the limit, which is enough to detect excess. With maxBytes
      // 10000 and 6001 bytes used, the size becomes 10001; if that fills, the check above throws.
      text.resize(std::min<std::uintmax_t>(std::max<std::size_t>(used * 2, 4096), maxBytes + 1));
    }
    ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
    if (n < 0) {
      // A signal arrived before any byte was read, so the same read is repeated.
      if (errno == EINTR) continue;
      failErrno("Cannot read the event file", path);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > maxBytes) fail(tooLarge, path, std::make_error_code(std::errc::file_too_large));
  text.resize(used);

  if (!platform::text::isValidUTF8(text)) {
    fail("The event file is not valid UTF-8 text", path, std::make_error_code(std::errc::illegal_byte_sequence));
  }
  // Split only after the last resize: a reallocation would leave the views dangling.
  file->lines = splitEventLines(text);
  return file;
}

} // namespace vorantide::server
