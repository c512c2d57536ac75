#pragma once

// The file operations that need more than std::filesystem, done with POSIX calls so that each
// has the atomicity its callers rely on: the ledger's day files and lock file, the project list,
// the client's settings. Failures throw std::filesystem::filesystem_error naming the operation,
// the path and the system's reason; callers that document std::system_error get it too, as the
// former derives from the latter.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorantide::platform::fs {

// The permission bits of a file made here.
struct FileMode {
  ::mode_t bits = 0644;
  // Set whatever the process umask, for a file that holds secrets; otherwise the umask takes
  // away what it masks, as open(2) does.
  bool exact = false;

  // 0644 less the umask.
  static constexpr FileMode standard() { return FileMode{}; }
  static constexpr FileMode exactly(::mode_t bits) { return FileMode{.bits = bits, .exact = true}; }
};

// Throws the layer's error for a failed system call: std::filesystem::filesystem_error carrying
// the operation's name, the path and `error` (an errno value).
[[noreturn]] void throwFileError(const char* operation, const std::filesystem::path& path, int error);

// The whole content of a file.
std::string readWholeFile(const std::filesystem::path& path);

// The whole content of a regular file, of at most `maxBytes` bytes when a limit is given. The file
// is opened without blocking and examined before any read, so that a FIFO or a device cannot
// stall the caller; a file that grows while it is read is read to its end, never past the limit.
// A file that cannot be opened or read, is no regular file or is larger throws
// std::filesystem::filesystem_error whose text names `subject` ("event file": "Cannot open the
// event file", "The event file is not a regular file", "The event file is larger than <maxBytes>
// bytes").
std::string readRegularFile(const std::filesystem::path& path, std::optional<std::uintmax_t> maxBytes,
                            std::string_view subject);

// A file's content as read through one descriptor, with the identity (device and inode) of the
// file it came from: two snapshots are of the same file, unchanged, when all three match.
struct FileSnapshot {
  std::string content;
  ::dev_t device = 0;
  ::ino_t inode = 0;

  bool sameAs(const FileSnapshot& other) const {
    return device == other.device && inode == other.inode && content == other.content;
  }
};

// The file's content and identity; none when nothing is at the path. Only a regular file is read:
// it is opened without blocking, and anything else is refused naming it ("Not a regular file"),
// so that a FIFO in its place cannot stall the reader.
std::optional<FileSnapshot> readFileSnapshot(const std::filesystem::path& path);

// Writes `data` to the file at `path`, made with 0644 less the umask when missing and emptied
// first (a terminal device is written to as it is, and never becomes the controlling one).
void overwriteFile(const std::filesystem::path& path, std::string_view data);

// Makes the directory and every missing parent, each with `mode` from the start (less the umask,
// as mkdir(2) does); a directory already there is fine, anything else in the way fails with
// ENOTDIR. A mode given exactly is then set on the directory itself, as far as the file system
// allows.
void createDirectories(const std::string& directory, FileMode mode);

// Removes the file; false when nothing was there.
bool removeFile(const std::filesystem::path& path);

// How appendToFile treats the file it appends to.
struct AppendOptions {
  // The data and, for a file the append created, the directory entry are on the disk before
  // appendToFile returns (fdatasync of the file, fsync of its directory).
  bool durable = false;
  // What the file is, in the texts of the errors ("day file": "The day file is not a regular
  // file").
  std::string_view subject = "file";
};

// Appends `data` with one write(2) on a descriptor opened with O_APPEND, creating the file when
// missing, so that lines appended by concurrent writers (threads or processes) never interleave or
// tear. Only a regular file is written to: the path is opened without blocking and without
// following a symbolic link, and anything else (a FIFO, a device, a link) is refused with an error
// naming it. The write is made under a shared flock(2) on the file, which only a take-back
// (truncateAppended) excludes. A write or sync that fails (ENOSPC, EIO) takes back whatever part
// of `data` had gone in, so that the file is left as it was and no fragment is glued to the next
// append; the error is then thrown. Answers the offset at which `data` starts in the file.
std::uintmax_t appendToFile(const std::filesystem::path& path, std::string_view data,
                            const AppendOptions& options = {});

// Flushes a directory's entries (a file just made in it) to the disk.
void syncDirectory(const std::filesystem::path& directory);

// Takes back `data` that appendToFile placed at `offset`: cuts the file to `offset` only when the
// file is exactly `offset + data.size()` bytes long and ends with `data`. Answers false, leaving
// the file as it is, when anything else is found there (a missing file included). The check and
// the cut are made under an exclusive flock(2) on the file, so that no appendToFile, from this
// process or another, lands in between; writers that append without that lock are not kept out.
// `beforeCut`, when given, runs after the check passed and just before the cut, with the lock
// held: a seam for tests of that moment.
bool truncateAppended(const std::filesystem::path& path, std::uintmax_t offset, std::string_view data,
                      const std::function<void()>& beforeCut = {});

// Replaces the file's content as one step: the data goes to a new temporary file in the same
// directory, made with `mode`, is flushed to disk and renamed over the target. A reader sees the
// old content or the new one, never a part; on failure the target is left as it was and the
// temporary file is removed (a crash leaves at worst a stray temporary file).
void writeFileAtomically(const std::filesystem::path& path, std::string_view data,
                         FileMode mode = FileMode::standard());

// Writes `data` to a new file at `path` without ever exposing it partly written: the data goes
// to a temporary file first, which is then hard-linked into place. Returns false, leaving the
// existing file alone, when something already exists at `path`.
bool createFileExclusively(const std::filesystem::path& path, std::string_view data);

} // namespace vorantide::platform::fs
