#pragma once

#include "platform/json/codec_fwd.h"
#include "platform/time/timestamp.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>

namespace vorantide::core {

// The content of the lock file: {"pid":…,"timestamp":…} without a line feed.
struct LockInfo {
  std::int64_t pid = 0;
  double timestamp = 0; // seconds since 1970, with fraction

  static LockInfo decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;

  friend bool operator==(const LockInfo&, const LockInfo&) = default;
};

// The one kind of lock error: the lock is held. Its text says by whom, since when and when it
// may be taken over; equality is by kind alone.
class LockError : public std::exception {
public:
  enum class Kind { alreadyLocked };

  static LockError alreadyLocked(std::string message = "The ledger lock is held by another writer") {
    return LockError(Kind::alreadyLocked, std::move(message));
  }

  Kind kind() const { return kind_; }
  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const LockError& a, const LockError& b) { return a.kind_ == b.kind_; }

private:
  LockError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// The file "lock" that makes the writers of one ledger, in one process or several, take turns.
// A lock older than 300 seconds counts as abandoned and may be taken over. Never waits.
class LockFile {
public:
  using Clock = std::function<platform::time::Timestamp()>;

  explicit LockFile(std::filesystem::path lockDirectory);
  // Tests pass their own clock to age a lock without waiting.
  LockFile(std::filesystem::path lockDirectory, Clock clock);

  const std::filesystem::path& lockDirectory() const { return lockDirectory_; }
  const std::filesystem::path& lockPath() const { return lockPath_; }
  double staleTimeout() const { return 300; }

  // Throws LockError::alreadyLocked while another fresh lock exists (its text names the holder's
  // pid, the lock's age and when it goes stale) or when another process wins the race;
  // platform::json::DecodingError for a lock file that is not a lock object (it is left in
  // place, never taken over, and the text names it and says to remove it when no writer runs);
  // std::filesystem::filesystem_error otherwise, "Not a regular file" for a FIFO or device in
  // its place.
  void acquire() const;

  // Removes the lock file if there is one, whoever wrote it.
  void release() const;

private:
  std::filesystem::path lockDirectory_;
  std::filesystem::path lockPath_;
  Clock clock_;
};

} // namespace vorantide::core
