/*
 * Creates a temporary file beside the target, fills and flushes it, then renames it into place,
 * and a system call that fails for good after the creation removes that file before the throw.
 * Sharing the directory keeps the rename within one filesystem, which rename requires.
 */
#include "client/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace vorantide::client {
namespace {

[[noreturn]] void fail(int error, const std::string& what) { throw std::system_error(error, std::generic_category(), what); }

} // namespace

void writeFileAtomically(const std::string& path, std::string_view bytes) {
  std::string pattern = path + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC); // created 0600
  if (fd < 0) fail(errno, "cannot create a temporary file beside " + path);
  std::string temporary(name.data());

  // The error comes in by value because close and unlink may overwrite errno before the throw.
  auto abandon = [&](int error, const std::string& what) {
    ::close(fd);
    ::unlink(temporary.c_str());
    fail(error, what);
  };
  if (::fchmod(fd, 0600) != 0) abandon(errno, "cannot set the mode of " + temporary);
  std::size_t written = 0;
  // A write may take fewer bytes than asked: if 4 of 10 go out, the next call starts at offset 4
  // with 6 left.
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) abandon(errno, "cannot write " + temporary);
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) abandon(errno, "cannot flush " + temporary);
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    fail(error, "cannot close " + temporary);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    fail(error, "cannot replace " + path);
  }
}

} // namespace vorantide::client
