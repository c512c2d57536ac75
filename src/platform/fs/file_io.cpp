#include "platform/fs/file_io.h"

#include "platform/text/uuid.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

namespace vorantide::platform::fs {
namespace {

class Descriptor {
public:
  Descriptor(const std::filesystem::path& path, int flags, ::mode_t mode = FileMode::standard().bits)
      : path_(path), fd_(::open(path.c_str(), flags | O_CLOEXEC, mode)) {
    if (fd_ < 0) throwFileError("open", path_, errno);
  }
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }

  void writeAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throwFileError("write", path_, errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  void setMode(::mode_t bits) {
    if (::fchmod(fd_, bits) != 0) throwFileError("fchmod", path_, errno);
  }

  void sync() {
    if (::fsync(fd_) != 0) throwFileError("fsync", path_, errno);
  }

  // close(2) reports late write errors of some file systems; they must not be lost.
  void close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) throwFileError("close", path_, errno);
  }

private:
  std::filesystem::path path_;
  int fd_;
};

// Takes flock(2) on the descriptor; it lasts until the descriptor is closed. Such a lock belongs
// to the open file description, so it keeps other descriptors of this same process out as well
// as other processes, which fcntl(2) record locks would not.
void lockDescriptor(const Descriptor& fd, const std::filesystem::path& path, int operation) {
  while (::flock(fd.get(), operation) != 0) {
    if (errno != EINTR) throwFileError("flock", path, errno);
  }
}

// A temporary file name beside `path`, unique across processes and threads.
std::filesystem::path temporarySibling(const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  temp += "." + platform::text::newUUIDLower() + ".tmp";
  return temp;
}

// Removes the temporary file on every way out.
struct TemporaryFile {
  std::filesystem::path path;
  bool keep = false;
  ~TemporaryFile() {
    if (!keep) ::unlink(path.c_str());
  }
};

enum class Durability { synced, unsynced };

void writeNewFile(const std::filesystem::path& path, std::string_view data, FileMode mode, Durability durability) {
  Descriptor fd(path, O_WRONLY | O_CREAT | O_EXCL, mode.bits);
  if (mode.exact) fd.setMode(mode.bits);
  fd.writeAll(data);
  if (durability == Durability::synced) fd.sync();
  fd.close();
}

} // namespace

void throwFileError(const char* operation, const std::filesystem::path& path, int error) {
  throw std::filesystem::filesystem_error(operation, path, std::error_code(error, std::system_category()));
}

std::string readWholeFile(const std::filesystem::path& path) {
  Descriptor fd(path, O_RDONLY);
  std::string content;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwFileError("read", path, errno);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

std::string readRegularFile(const std::filesystem::path& path, std::optional<std::uintmax_t> maxBytes,
                            std::string_view subject) {
  const std::string inSentence = "the " + std::string(subject);
  auto fail = [&](const std::string& what, std::errc code) {
    throw std::filesystem::filesystem_error(what, path, std::make_error_code(code));
  };
  // errno is taken before the text is built, which may allocate.
  auto failErrno = [&](const char* action) {
    std::error_code code(errno, std::generic_category());
    throw std::filesystem::filesystem_error(action + inSentence, path, code);
  };
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (raw < 0) failErrno("Cannot open ");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } fd{raw};

  struct stat info {};
  if (::fstat(fd.fd, &info) != 0) failErrno("Cannot examine ");
  const std::string atStart = "The " + std::string(subject);
  if (!S_ISREG(info.st_mode)) fail(atStart + " is not a regular file", std::errc::invalid_argument);
  const std::string tooLarge =
      maxBytes ? atStart + " is larger than " + std::to_string(*maxBytes) + " bytes" : std::string();
  auto overLimit = [&](std::uintmax_t size) { return maxBytes && size > *maxBytes; };
  if (overLimit(static_cast<std::uintmax_t>(info.st_size))) fail(tooLarge, std::errc::file_too_large);

  std::string text;
  // The size may change while the file is read (an appending writer): read to the end, but never
  // past the limit.
  text.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) {
      if (overLimit(used)) fail(tooLarge, std::errc::file_too_large);
      std::uintmax_t grown = std::max<std::size_t>(used * 2, 4096);
      if (maxBytes) grown = std::min<std::uintmax_t>(grown, *maxBytes + 1);
      text.resize(static_cast<std::size_t>(grown));
    }
    ssize_t n = ::read(fd.fd, text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      failErrno("Cannot read ");
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (overLimit(used)) fail(tooLarge, std::errc::file_too_large);
  text.resize(used);
  return text;
}

std::optional<FileSnapshot> readFileSnapshot(const std::filesystem::path& path) {
  std::optional<Descriptor> fd;
  try {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    fd.emplace(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  } catch (const std::filesystem::filesystem_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    throw;
  }
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) throwFileError("fstat", path, errno);
  if (!S_ISREG(info.st_mode)) {
    throw std::filesystem::filesystem_error("Not a regular file", path,
                                            std::make_error_code(std::errc::invalid_argument));
  }
  FileSnapshot snapshot{.device = info.st_dev, .inode = info.st_ino};
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwFileError("read", path, errno);
    }
    if (n == 0) break;
    snapshot.content.append(buffer, static_cast<size_t>(n));
  }
  return snapshot;
}

void overwriteFile(const std::filesystem::path& path, std::string_view data) {
  Descriptor fd(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY);
  fd.writeAll(data);
  fd.close();
}

void createDirectories(const std::string& directory, FileMode mode) {
  std::string prefix;
  std::size_t position = 0;
  while (position < directory.size()) {
    std::size_t next = directory.find('/', position + 1);
    if (next == std::string::npos) next = directory.size();
    prefix = directory.substr(0, next);
    position = next;
    if (prefix == "/" || prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), mode.bits) != 0) {
      int error = errno;
      if (error != EEXIST) throwFileError("mkdir", prefix, error);
      struct stat info {};
      if (::stat(prefix.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) throwFileError("mkdir", prefix, ENOTDIR);
    }
  }
  if (mode.exact) (void)::chmod(directory.c_str(), mode.bits);
}

bool removeFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  throwFileError("unlink", path, errno);
}

namespace {

// Cuts away the `written` bytes that a failed append left at the end of the file, provided
// nothing was appended after them. Best effort: the caller reports the append's own error.
void takeBackPartialAppend(const Descriptor& fd, std::size_t written) noexcept {
  if (written == 0) return;
  off_t end = ::lseek(fd.get(), 0, SEEK_CUR);
  if (end < static_cast<off_t>(written)) return;
  // Exclusive, so that no other append lands between the check and the cut.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || info.st_size != end) return;
  (void)::ftruncate(fd.get(), end - static_cast<off_t>(written));
}

} // namespace

void syncDirectory(const std::filesystem::path& directory) {
  Descriptor fd(directory, O_RDONLY | O_DIRECTORY);
  fd.sync();
  fd.close();
}

std::uintmax_t appendToFile(const std::filesystem::path& path, std::string_view data, const AppendOptions& options) {
  const std::string subject(options.subject);
  // Not blocking: opening a FIFO would otherwise wait for a reader, with the caller's locks held.
  // Not following: a link could send the data anywhere, /dev/null included.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY;
  bool created = false;
  std::optional<Descriptor> opened;
  try {
    try {
      opened.emplace(path, kFlags);
    } catch (const std::filesystem::filesystem_error& e) {
      if (e.code() != std::errc::no_such_file_or_directory) throw;
      opened.emplace(path, kFlags | O_CREAT);
      created = true;
    }
  } catch (const std::filesystem::filesystem_error& e) {
    if (e.code().value() == ELOOP) {
      throw std::filesystem::filesystem_error("The " + subject + " is a symbolic link, not a regular file", path,
                                              e.code());
    }
    // What a FIFO without a reader answers to a non-blocking open for writing.
    if (e.code().value() == ENXIO) {
      throw std::filesystem::filesystem_error("The " + subject + " is not a regular file", path, e.code());
    }
    throw;
  }
  Descriptor& fd = *opened;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throwFileError("fstat", path, errno);
  if (!S_ISREG(info.st_mode)) {
    throw std::filesystem::filesystem_error("The " + subject + " is not a regular file", path,
                                            std::make_error_code(std::errc::invalid_argument));
  }
  // Shared: appenders never wait for one another, only for a take-back in progress (see
  // truncateAppended), so that none of them can land between its check and its cut.
  lockDescriptor(fd, path, LOCK_SH);
  // A regular file takes the whole buffer in one write unless the disk is full or a limit is
  // hit, and then the write after it reports the error.
  std::size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + written, data.size() - written);
    if (n < 0) {
      int error = errno;
      if (error == EINTR) continue;
      takeBackPartialAppend(fd, written);
      throwFileError("write", path, error);
    }
    written += static_cast<std::size_t>(n);
  }
  // An O_APPEND write leaves the offset just past the bytes it placed, wherever other writers
  // had moved the end to.
  off_t end = ::lseek(fd.get(), 0, SEEK_CUR);
  if (end < 0) throwFileError("lseek", path, errno);
  if (options.durable) {
    if (::fdatasync(fd.get()) != 0) {
      int error = errno;
      // Data the disk may not hold is not left to be read as written.
      takeBackPartialAppend(fd, written);
      throwFileError("fdatasync", path, error);
    }
    if (created) syncDirectory(path.parent_path());
  }
  fd.close();
  return static_cast<std::uintmax_t>(end) - data.size();
}

bool truncateAppended(const std::filesystem::path& path, std::uintmax_t offset, std::string_view data,
                      const std::function<void()>& beforeCut) {
  std::optional<Descriptor> fd;
  try {
    fd.emplace(path, O_RDWR);
  } catch (const std::filesystem::filesystem_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return false;
    throw;
  }
  // Exclusive against every appender until the descriptor closes: the tail checked below is
  // still the tail when it is cut.
  lockDescriptor(*fd, path, LOCK_EX);
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) throwFileError("fstat", path, errno);
  if (static_cast<std::uintmax_t>(info.st_size) != offset + data.size()) return false;

  std::string tail(data.size(), '\0');
  std::size_t used = 0;
  while (used < tail.size()) {
    ssize_t n = ::pread(fd->get(), tail.data() + used, tail.size() - used, static_cast<off_t>(offset + used));
    if (n < 0) {
      if (errno == EINTR) continue;
      throwFileError("read", path, errno);
    }
    if (n == 0) return false; // shrunk since the check
    used += static_cast<std::size_t>(n);
  }
  if (tail != data) return false;

  if (beforeCut) beforeCut();
  if (::ftruncate(fd->get(), static_cast<off_t>(offset)) != 0) throwFileError("ftruncate", path, errno);
  fd->close();
  return true;
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view data, FileMode mode) {
  TemporaryFile temp{temporarySibling(path)};
  // Synced before the rename: otherwise a crash could leave the new name on an empty file.
  writeNewFile(temp.path, data, mode, Durability::synced);
  if (::rename(temp.path.c_str(), path.c_str()) != 0) throwFileError("rename", path, errno);
  temp.keep = true; // it has become the target
}

bool createFileExclusively(const std::filesystem::path& path, std::string_view data) {
  TemporaryFile temp{temporarySibling(path)};
  // Linking a fully written file is what keeps other processes from ever seeing it empty. It is
  // not synced: the ledger takes its lock file this way for every change, and a sync would cost
  // more than the change itself; a lock file cut short by a power failure is refused like any
  // unreadable one.
  writeNewFile(temp.path, data, FileMode::standard(), Durability::unsynced);
  if (::link(temp.path.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return false;
    throwFileError("link", path, errno);
  }
  return true;
}

} // namespace vorantide::platform::fs
