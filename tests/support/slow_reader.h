#pragma once

// A loopback client that reads only as much as the test asks, when it asks: a reader slower than
// the server's minimum rate for answers, or one that never reads at all.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorantide::testing {

class SlowReader {
public:
  explicit SlowReader(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot connect");
    }
  }
  ~SlowReader() { ::close(fd_); }
  SlowReader(const SlowReader&) = delete;
  SlowReader& operator=(const SlowReader&) = delete;

  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Up to `most` bytes, waiting up to 10 s for the first; 0 at the end of the stream, a reset or
  // the time-out.
  std::size_t receive(std::size_t most) {
    buffer_.resize(most);
    ssize_t n = ::recv(fd_, buffer_.data(), most, 0);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  // Everything until the end of the stream (or a reset, or 10 s without a byte): how many bytes.
  std::size_t drain() {
    std::size_t total = 0;
    for (std::size_t n = receive(1 << 16); n > 0; n = receive(1 << 16)) total += n;
    return total;
  }

private:
  int fd_;
  std::string buffer_;
};

} // namespace vorantide::testing
