#pragma once

// An exclusive flock(2) on a file or a directory, tried without waiting. Such a lock belongs to
// the open file description, so it keeps other descriptors of this same process out as well as
// other processes, which fcntl(2) record locks would not. It lasts until the object is destroyed.

#include "platform/fs/file_io.h"

#include <filesystem>

namespace vorantide::platform::fs {

class FileLock {
public:
  // Opens the file for the lock, made with `mode` when it is missing (a mode given exactly is set
  // on the file too, as far as the file system allows). Throws the layer's error ("open").
  static FileLock onFile(const std::filesystem::path& path, FileMode mode);
  // Opens the directory itself for the lock. Throws the layer's error ("open").
  static FileLock onDirectory(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock& operator=(FileLock&&) = delete;
  // Releases the lock, if taken, and closes the file.
  ~FileLock();

  // Takes the lock unless another holder has it (false). Any other failure throws the layer's
  // error ("flock") with the system's reason, ENOLCK or ENOTSUP where the file system has no
  // flock(2).
  bool tryLock();

private:
  FileLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::filesystem::path path_;
  int fd_;
};

} // namespace vorantide::platform::fs
