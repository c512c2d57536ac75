#include "core/ledger/lock_file.h"

#include "platform/fs/file_io.h"
#include "platform/json/codec.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorantide::core {
namespace fs = std::filesystem;

namespace {

using platform::fs::throwFileError;

double secondsSince1970(platform::time::Timestamp t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// A lock file as read at one moment: its content and which file it was.
struct Snapshot {
  std::string content;
  dev_t device = 0;
  ino_t inode = 0;

  bool sameAs(const Snapshot& other) const {
    return device == other.device && inode == other.inode && content == other.content;
  }
};

// None when there is no lock file.
std::optional<Snapshot> readLock(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throwFileError("open", path, errno);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throwFileError("fstat", path, errno);
  Snapshot snapshot{.device = st.st_dev, .inode = st.st_ino};
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwFileError("read", path, errno);
    }
    if (n == 0) break;
    snapshot.content.append(buffer, static_cast<size_t>(n));
  }
  return snapshot;
}

// Serialises acquirers: each holds an flock on the lock directory from its first look at the
// lock file until its own lock is in place. A taker of a stale lock can then never remove a lock
// that another acquirer has just put there, whether that one took over too or found the name
// free because the stale holder released in the meantime. An acquirer that finds the guard busy
// is told the lock is held: another process is taking it at this very moment.
class TakeoverGuard {
public:
  explicit TakeoverGuard(const fs::path& directory)
      : fd_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) throwFileError("open", directory, errno);
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        busy_ = true;
      } else if (errno != ENOLCK && errno != EINVAL && errno != EBADF && errno != ENOTSUP) {
        int error = errno;
        ::close(fd_);
        throwFileError("flock", directory, error);
      }
      // A file system without flock leaves only the re-read to protect the takeover.
    }
  }
  ~TakeoverGuard() { ::close(fd_); }
  TakeoverGuard(const TakeoverGuard&) = delete;
  TakeoverGuard& operator=(const TakeoverGuard&) = delete;

  // Another process is taking the stale lock over right now.
  bool busy() const { return busy_; }

private:
  int fd_;
  bool busy_ = false;
};

} // namespace

LockInfo LockInfo::decode(const platform::json::ObjectReader& in) {
  LockInfo info;
  info.pid = in.required<std::int64_t>("pid");
  info.timestamp = in.required<double>("timestamp");
  return info;
}

void LockInfo::encode(platform::json::ObjectWriter& out) const {
  out.field("pid", pid);
  out.field("timestamp", timestamp);
}

LockFile::LockFile(fs::path lockDirectory) : LockFile(std::move(lockDirectory), platform::time::now) {}

LockFile::LockFile(fs::path lockDirectory, Clock clock)
    : lockDirectory_(std::move(lockDirectory)), lockPath_(lockDirectory_ / "lock"), clock_(std::move(clock)) {}

void LockFile::acquire() const {
  fs::create_directories(lockDirectory_);

  auto takeLock = [&] {
    LockInfo mine{static_cast<std::int64_t>(::getpid()), secondsSince1970(clock_())};
    // Written whole before it appears under its name, so no reader ever finds it empty.
    if (!platform::fs::createFileExclusively(lockPath_, platform::json::encode(mine))) throw LockError::alreadyLocked();
  };

  TakeoverGuard guard(lockDirectory_);
  if (guard.busy()) throw LockError::alreadyLocked();

  auto held = readLock(lockPath_);
  if (!held) return takeLock();

  auto info = platform::json::decode<LockInfo>(held->content);
  double age = secondsSince1970(clock_()) - info.timestamp;
  if (!(age > staleTimeout())) throw LockError::alreadyLocked();

  // Whatever stands there now must still be the stale lock judged above; if it was replaced,
  // a process on a file system without flock took over first.
  if (auto now = readLock(lockPath_)) {
    if (!now->sameAs(*held)) throw LockError::alreadyLocked();
    if (::unlink(lockPath_.c_str()) != 0 && errno != ENOENT) throwFileError("unlink", lockPath_, errno);
  }
  takeLock();
}

void LockFile::release() const {
  if (::unlink(lockPath_.c_str()) != 0 && errno != ENOENT) throwFileError("unlink", lockPath_, errno);
}

} // namespace vorantide::core
