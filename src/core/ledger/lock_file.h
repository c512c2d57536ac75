#pragma once

#include "platform/json/codec_fwd.h"
#include "platform/time/timestamp.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>

namespace vorantide::core {

// The content of the lock file: {"pid":…,"timestamp":…} without a line feed.
struct LockInfo {
  std::int64_t pid = 0;
  double timestamp = 0; // seconds since 1970, with fraction

  static LockInfo decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;

  friend bool operator==(const LockInfo&, const LockInfo&) = default;
};

class LockError : public std::exception {
public:
  enum class Kind { alreadyLocked };

  static LockError alreadyLocked() { return LockError(Kind::alreadyLocked); }

  Kind kind() const { return kind_; }
  const char* what() const noexcept override { return "The ledger lock is held by another writer"; }

  friend bool operator==(const LockError& a, const LockError& b) { return a.kind_ == b.kind_; }

private:
  explicit LockError(Kind kind) : kind_(kind) {}
  Kind kind_;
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

  // Throws LockError::alreadyLocked while another fresh lock exists or when another process
  // wins the race; platform::json::DecodingError for a lock file that is not a lock object (it
  // is left in place, never taken over); std::filesystem::filesystem_error otherwise.
  void acquire() const;

  // Removes the lock file if there is one, whoever wrote it.
  void release() const;

private:
  std::filesystem::path lockDirectory_;
  std::filesystem::path lockPath_;
  Clock clock_;
};

} // namespace vorantide::core
