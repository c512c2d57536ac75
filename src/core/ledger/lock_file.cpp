#include "core/ledger/lock_file.h"

#include "platform/fs/file_io.h"
#include "platform/fs/file_lock.h"
#include "platform/json/codec.h"
#include "platform/json/decoding_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <optional>
#include <string>
#include <unistd.h>

namespace vorantide::core {
namespace fs = std::filesystem;

namespace {

double secondsSince1970(platform::time::Timestamp t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Serialises acquirers: each holds an flock on the lock directory from its first look at the
// lock file until its own lock is in place. A taker of a stale lock can then never remove a lock
// that another acquirer has just put there, whether that one took over too or found the name
// free because the stale holder released in the meantime. An acquirer that finds the guard busy
// is told the lock is held: another process is taking it at this very moment.
class TakeoverGuard {
public:
  explicit TakeoverGuard(const fs::path& directory) : lock_(platform::fs::FileLock::onDirectory(directory)) {
    try {
      busy_ = !lock_.tryLock();
    } catch (const fs::filesystem_error& e) {
      int error = e.code().value();
      if (error != ENOLCK && error != EINVAL && error != EBADF && error != ENOTSUP) throw;
      // A file system without flock leaves only the re-read to protect the takeover.
    }
  }

  // Another process is taking the stale lock over right now.
  bool busy() const { return busy_; }

private:
  platform::fs::FileLock lock_;
  bool busy_ = false;
};

std::string heldBy(const std::filesystem::path& lockPath, const LockInfo& info, double age, double staleAfter) {
  std::string since = age >= 0 ? fmt::format("{:.0f} s ago", std::floor(age))
                               : fmt::format("{:.0f} s ahead of this clock", std::ceil(-age));
  return fmt::format("The ledger lock {} is held by process {}, taken {}; it counts as abandoned and is taken "
                     "over once it is older than {:.0f} s, in {:.0f} s",
                     lockPath.string(), info.pid, since, staleAfter, std::ceil(staleAfter - age));
}

std::string takenMeanwhile(const std::filesystem::path& lockPath) {
  return "The ledger lock " + lockPath.string() + " is being taken by another writer at this moment";
}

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
    if (!platform::fs::createFileExclusively(lockPath_, platform::json::encode(mine))) {
      throw LockError::alreadyLocked(takenMeanwhile(lockPath_));
    }
  };

  TakeoverGuard guard(lockDirectory_);
  if (guard.busy()) throw LockError::alreadyLocked(takenMeanwhile(lockPath_));

  auto held = platform::fs::readFileSnapshot(lockPath_);
  if (!held) return takeLock();

  LockInfo info;
  try {
    info = platform::json::decode<LockInfo>(held->content);
  } catch (const platform::json::DecodingError& e) {
    // Never taken over: it may be a live writer's. Only a person can tell it is not.
    throw e.within("the ledger lock file " + lockPath_.string() +
                   " is not a lock written by this system; remove it when no writer of the ledger is running");
  }
  double age = secondsSince1970(clock_()) - info.timestamp;
  if (!(age > staleTimeout())) throw LockError::alreadyLocked(heldBy(lockPath_, info, age, staleTimeout()));

  // Whatever stands there now must still be the stale lock judged above; if it was replaced,
  // a process on a file system without flock took over first.
  if (auto now = platform::fs::readFileSnapshot(lockPath_)) {
    if (!now->sameAs(*held)) throw LockError::alreadyLocked(takenMeanwhile(lockPath_));
    platform::fs::removeFile(lockPath_);
  }
  takeLock();
}

void LockFile::release() const { platform::fs::removeFile(lockPath_); }

} // namespace vorantide::core
