/*
 * Opens a descriptor, takes flock(2) on it when asked, and gives both up on destruction. The
 * factories only open: nothing is locked until tryLock() returns true.
 */
#include "platform/fs/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vorantide::platform::fs {

FileLock FileLock::onFile(const std::filesystem::path& path, FileMode mode) {
  // Without O_CLOEXEC, a program started by exec would inherit the descriptor and could keep the
  // lock held after this process dies.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode.bits);
  if (fd < 0) throwFileError("open", path, errno);
  // Best effort, as for a file made by open(2) itself: the lock works whatever its mode.
  if (mode.exact) (void)::fchmod(fd, mode.bits);
  return FileLock(path, fd);
}

FileLock FileLock::onDirectory(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throwFileError("open", path, errno);
  return FileLock(path, fd);
}

// Leaves -1 in the source, so that its destructor neither unlocks nor closes the descriptor now
// owned here.
FileLock::FileLock(FileLock&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

FileLock::~FileLock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

bool FileLock::tryLock() {
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    throwFileError("flock", path_, errno);
  }
}

} // namespace vorantide::platform::fs
