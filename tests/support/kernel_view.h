#pragma once

// What the kernel shows of this host's sockets and of this process's threads: lets a test wait
// until another party has got somewhere (read the bytes sent, gone to sleep waiting) instead of
// sleeping and hoping it has.

#include <sys/syscall.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace vorantide::testing {

struct TcpSocketView {
  std::string state;              // hex, as /proc/net/tcp shows it: "01" established, "0A" listening
  unsigned long receiveQueue = 0; // bytes arrived that its owner has not read yet
};

// This host's TCP socket with local port `local` and remote port `remote` (0 for a listener).
inline std::optional<TcpSocketView> tcpSocket(int local, int remote) {
  auto hex = [](const std::string& text) { return std::strtoul(text.c_str(), nullptr, 16); };
  auto portOf = [&](const std::string& address) {
    return static_cast<int>(hex(address.substr(address.rfind(':') + 1)));
  };
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, localAddress, remoteAddress, state, queues;
      fields >> slot >> localAddress >> remoteAddress >> state >> queues;
      if (portOf(localAddress) != local || portOf(remoteAddress) != remote) continue;
      return TcpSocketView{state, hex(queues.substr(queues.find(':') + 1))};
    }
  }
  return std::nullopt;
}

// Whether the server end (local port `serverPort`) of the connection from `clientPort` has read
// everything sent to it so far.
inline bool serverHasReadAll(int serverPort, int clientPort) {
  std::optional<TcpSocketView> end = tcpSocket(serverPort, clientPort);
  return end && end->receiveQueue == 0;
}

// Whether the thread `tid` of this process is asleep in a timed sleep (nanosleep and kin), as a
// retry loop or a busy handler is between two attempts.
inline bool threadInTimedSleep(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string number;
  if (!(in >> number) || number == "running") return false;
  const long call = std::strtol(number.c_str(), nullptr, 10);
#ifdef SYS_nanosleep
  if (call == SYS_nanosleep) return true;
#endif
  return call == SYS_clock_nanosleep;
}

// Polls `condition` until it holds; false when `limit` passes first.
template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  for (auto until = std::chrono::steady_clock::now() + limit; !condition();) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

} // namespace vorantide::testing
