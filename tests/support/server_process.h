#pragma once

// The real server binary as a child process of a test: started with exactly the environment the
// test gives (nothing inherited), its standard output and error kept in files so that a chatty
// server never blocks on a full pipe, and killed when the object goes.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include <sys/types.h>

namespace vorantide::testing {

// A loopback port that was free a moment ago (the kernel picked it; another process could still
// take it before the server binds).
std::uint16_t freeLoopbackPort();

class ServerProcess {
public:
  using Environment = std::map<std::string, std::string>;

  // Starts `binary` with `environment` as its whole environment; throws std::runtime_error when
  // the process cannot be made.
  ServerProcess(const std::string& binary, const Environment& environment);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  void signal(int number);
  // The exit status, or -1 when the process did not end within `limit` or ended by a signal.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Polls GET /health on 127.0.0.1:port until it answers 200; false when the process ended or
  // `limit` passed first.
  bool waitUntilHealthy(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Everything written so far.
  std::string output() const;
  std::string errors() const;

private:
  bool reap(bool block);

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

} // namespace vorantide::testing
