/*
 * Runs a server binary as a child process and watches it from a test. The constructor forks with
 * the child's output redirected into two memory files, which can be read at any time. Learning
 * that the child ended goes through reap, shared by the timed wait, the health poll and the
 * destructor; it stores the status once, because the kernel hands it out once.
 */
#include "support/server_process.h"

#include "support/http_test_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace vorantide::testing {

using namespace std::chrono_literals;

namespace {

// The child writes through a duplicate of this descriptor and so shares its file offset. pread
// takes its own offset and leaves the shared one alone; a plain read with a seek would move the
// place of the child's next write.
std::string readWhole(int fd) {
  std::string text;
  char chunk[4096];
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, chunk, sizeof chunk, offset);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    offset += n;
  }
  return text;
}

} // namespace

std::uint16_t freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("no free loopback port");
  return ntohs(address.sin_port);
}

ServerProcess::ServerProcess(const std::string& binary, const Environment& environment) {
  out_ = ::memfd_create("server-stdout", MFD_CLOEXEC);
  err_ = ::memfd_create("server-stderr", MFD_CLOEXEC);
  if (out_ < 0 || err_ < 0) throw std::runtime_error("memfd_create");
  // Everything the child needs is built before fork: only async-signal-safe calls follow it.
  std::vector<std::string> entries;
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  // The pointers refer into the strings of entries, so that vector must be complete before this
  // loop and unchanged until execve.
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string path = binary;
  char* argv[] = {path.data(), nullptr};
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(out_, STDOUT_FILENO);
    ::dup2(err_, STDERR_FILENO);
    ::execve(path.c_str(), argv, envp.data());
    ::_exit(127);
  }
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  ::close(out_);
  ::close(err_);
}

void ServerProcess::signal(int number) {
  // Once reaped, the pid may belong to another process, so nothing is sent.
  if (!exited_) ::kill(pid_, number);
}

bool ServerProcess::reap(bool block) {
  if (exited_) return true;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs, which leaves exited_ false.
  if (::waitpid(pid_, &status, block ? 0 : WNOHANG) == pid_) {
    exited_ = true;
    status_ = status;
  }
  return exited_;
}

int ServerProcess::wait(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(10ms);
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

bool ServerProcess::waitUntilHealthy(std::uint16_t port, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    try {
      if (httpGet(port, "/health").status == 200) return true;
    } catch (const std::runtime_error&) {
      // Not listening yet.
    }
    // A server that dies during start-up ends the poll here instead of using up the whole limit.
    if (reap(false)) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string ServerProcess::output() const { return readWhole(out_); }

std::string ServerProcess::errors() const { return readWhole(err_); }

} // namespace vorantide::testing
