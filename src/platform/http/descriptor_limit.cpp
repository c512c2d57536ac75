/*
 * Supplies the figures for how many connections the process can hold: the limit is raised and then
 * read back from the kernel, descriptors in use are counted from /proc, and plain arithmetic turns
 * such numbers into a capacity.
 */
#include "platform/http/descriptor_limit.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace vorantide::platform::http {
namespace {

std::size_t asSize(rlim_t value) {
  // An unlimited or too wide value becomes the largest size_t, so callers can compare and subtract
  // without a special case.
  if (value == RLIM_INFINITY || value > std::numeric_limits<std::size_t>::max()) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(value);
}

} // namespace

std::size_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return descriptorLimit();
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised{limit.rlim_max, limit.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  return descriptorLimit();
}

std::size_t descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return asSize(limit.rlim_cur);
}

std::size_t openDescriptorCount() {
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(directory);
  // Less the directory's own descriptor, open only while counting.
  return count > 0 ? count - 1 : 0;
}

std::size_t connectionCapacity(std::size_t limit, std::size_t open, std::size_t reserve) {
  std::size_t left = limit > open ? limit - open : 0;
  // With limit 64, open 24 and reserve 100, left is 40, kept is 20 and the answer is 20. With open
  // at or above limit, left is 0 and the answer is 1.
  std::size_t kept = std::min(reserve, left / 2);
  return std::max<std::size_t>(1, left - kept);
}

} // namespace vorantide::platform::http
