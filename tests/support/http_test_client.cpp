/*
 * A blocking HTTP/1.1 client over one IPv4 loopback socket, for tests that need control of the
 * exact bytes sent. Received bytes gather in pending_; read() cuts one response off its front and
 * leaves the surplus for the next read(), so several responses may arrive together. closedByPeer()
 * and peerSpoke() look at pending_ before they wait on the socket.
 */
#include "support/http_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace vorantide::testing {
namespace {

// Folds ASCII letters only. The size check comes first so that b[i] stays in range.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

} // namespace

// With repeated headers the first one wins.
std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameIgnoringCase(n, name)) return v;
  }
  return std::nullopt;
}

HttpTestClient::HttpTestClient(std::uint16_t port, std::chrono::milliseconds timeout) : timeout_(timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The destructor does not run when a constructor throws, so the socket has to be closed here.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("connect failed");
  }
  // Without this, small pieces from separate send() calls could be held back and merged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

HttpTestClient::~HttpTestClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpTestClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // a false return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void HttpTestClient::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

std::uint16_t HttpTestClient::localPort() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Returns false on end of stream or a receive error and throws on timeout. The timeout covers one
// wait, not a whole response.
bool HttpTestClient::fill() {
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(timeout_.count()));
  if (ready == 0) throw std::runtime_error("timed out waiting for the server");
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  pending_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

RawResponse HttpTestClient::read(bool headRequest) {
  std::size_t headEnd;
  while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) throw std::runtime_error("connection ended before a response: " + pending_);
  }
  std::string head = pending_.substr(0, headEnd);
  pending_.erase(0, headEnd + 4);

  RawResponse response;
  std::size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  // "HTTP/1.1 200 OK"
  response.status = std::stoi(statusLine.substr(9, 3));
  // In "HTTP/1.1 200 OK" the code fills positions 9 to 11 and the reason starts at 13.
  response.reason = statusLine.size() > 13 ? statusLine.substr(13) : "";
  std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    // The last header has no line end, because head was cut before the blank line.
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    std::size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    // For a value that is empty or all spaces the search gives npos, and the erase clears the
    // whole string.
    value.erase(0, value.find_first_not_of(' '));
    response.headers.emplace_back(line.substr(0, colon), value);
    pos = end + 2;
  }
  // An answer to HEAD may state a Content-Length without sending a body, so waiting for one would
  // time out. Without the header, body stays empty.
  if (auto length = response.header("Content-Length"); length && !headRequest) {
    std::size_t size = std::stoul(*length);
    while (pending_.size() < size) {
      if (!fill()) throw std::runtime_error("connection ended inside a body");
    }
    response.body = pending_.substr(0, size);
    pending_.erase(0, size);
  }
  return response;
}

bool HttpTestClient::closedByPeer(std::chrono::milliseconds within) {
  if (!pending_.empty()) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(within.count())) == 0) return false;
  char c;
  ssize_t n = ::recv(fd_, &c, 1, 0);
  // A byte read here belongs to a response, so it is put back for the next read(). A reset counts
  // as closed, like an orderly end.
  if (n == 1) pending_.push_back(c);
  return n <= 0;
}

bool HttpTestClient::peerSpoke(std::chrono::milliseconds within) {
  if (!pending_.empty()) return true;
  pollfd p{fd_, POLLIN, 0};
  // Only polls, so nothing is consumed; an end of stream also makes the socket readable and gives
  // true.
  return ::poll(&p, 1, static_cast<int>(within.count())) > 0;
}

// extraHeaders goes in verbatim, so each header in it must end with its own \r\n.
RawResponse httpGet(std::uint16_t port, std::string_view path, std::string_view extraHeaders) {
  HttpTestClient client(port);
  std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  request += extraHeaders;
  request += "\r\n";
  return client.request(request);
}

} // namespace vorantide::testing
