/*
 * Accepts loopback connections on one thread and gives each its own thread, which reads one
 * request, records it, asks the handler for the answer, sits out any delay, replies and closes.
 * These threads and the test's calls meet in State, under its mutex. Stopping relies on shutting
 * sockets down to wake threads blocked in accept, recv or poll, and on joining them before State
 * is deleted.
 */
#include "support/stub_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace vorantide::testing {
namespace {

// The lambda takes unsigned char because tolower is undefined for negative values other than EOF,
// which a plain char above 127 could give.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

int listenOnLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("stub: socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname below reads the choice back.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("stub: bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// One send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
// connection into an error instead of a SIGPIPE that would kill the test process; the rest of the
// answer is then dropped.
void sendAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

} // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

std::optional<std::string> RecordedRequest::query() const {
  auto q = target.find('?');
  // A target such as "/a?" gives an empty string, not none.
  if (q == std::string::npos) return std::nullopt;
  return target.substr(q + 1);
}

// The mutex guards the handler, the recorded requests, the open descriptors, the close count and
// the list of connection threads. The stopping flag is atomic because the loops also read it
// without the lock.
struct StubHttpServer::State {
  int listenFd = -1;
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  std::condition_variable stopped;
  Handler handler;
  std::vector<RecordedRequest> requests;
  std::set<int> openConnections;
  std::size_t closedByClient = 0;
  std::vector<std::thread> connectionThreads;
  std::thread acceptThread;

  void acceptLoop() {
    while (!stopping) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping) return;
        continue;
      }
      std::lock_guard lock(mutex);
      // Checked again under the lock because the destructor sets the flag and shuts down
      // openConnections under the same lock. A connection accepted around that moment is thus
      // either in the set and shut down there, or closed here; otherwise its thread could block in
      // recv and hold up the join.
      if (stopping) {
        ::close(fd);
        return;
      }
      openConnections.insert(fd);
      connectionThreads.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads one request; false when the peer closed or sent something unreadable.
  static bool readRequest(int fd, RecordedRequest& request) {
    std::string data;
    char buffer[8192];
    std::size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    std::string head = data.substr(0, headEnd);
    // The recv that completed the head may already have brought part of the body, so those bytes
    // are kept and counted towards Content-Length.
    std::string rest = data.substr(headEnd + 4);
    std::size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    std::size_t sp1 = requestLine.find(' ');
    std::size_t sp2 = requestLine.rfind(' ');
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4. A
    // line with a single space has sp1 equal to sp2 and is refused.
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    request.method = requestLine.substr(0, sp1);
    request.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      std::size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(pos, end - pos);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        // For a blank value the first erase gets npos as its count and empties the string; the
        // second then sees npos + 1, which is 0, and has nothing left to remove.
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        request.headers.emplace_back(line.substr(0, colon), value);
      }
      pos = end + 2;
    }
    std::size_t length = 0;
    if (auto cl = request.header("Content-Length")) length = std::stoul(*cl);
    while (rest.size() < length) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      rest.append(buffer, static_cast<std::size_t>(n));
    }
    request.body = rest.substr(0, length);
    return true;
  }

  // Waits out `delay` on a connection whose answer is held back; true when the client closed it
  // meanwhile (counted). Cut short when the server stops: the destructor shuts the socket down.
  bool waitOrNoticeClose(int fd, std::chrono::milliseconds delay) {
    auto deadline = std::chrono::steady_clock::now() + delay;
    for (;;) {
      if (stopping) return false;
      // Rounded up, so that 0.4 ms left becomes a 1 ms poll rather than 0, which would end the
      // delay early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd watched{fd, POLLIN | POLLRDHUP, 0};
      // The cap keeps the value within poll's int; a longer delay simply takes several rounds.
      int ready = ::poll(&watched, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
      if (ready <= 0 || stopping) continue;
      char buffer[4096];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) continue; // more bytes from the client: not our business here
      // What remains is a return of 0, the client's orderly close, or an error such as a reset;
      // both count as closed by the client.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      {
        std::lock_guard lock(mutex);
        ++closedByClient;
      }
      stopped.notify_all();
      return true;
    }
  }

  void serve(int fd) {
    RecordedRequest request;
    if (readRequest(fd, request)) {
      Handler h;
      {
        std::lock_guard lock(mutex);
        requests.push_back(request);
        // The handler is copied under the lock and called outside it, so a slow one does not hold
        // up other connections, and one that calls back into the server, say setHandler, does not
        // deadlock.
        h = handler;
      }
      StubResponse response = h ? h(request) : StubResponse{200, {{"Content-Type", "application/json"}}, "{}", {}};
      bool clientGone = response.delay.count() > 0 && waitOrNoticeClose(fd, response.delay);
      if (!stopping && !clientGone) {
        std::string out = "HTTP/1.1 " + std::to_string(response.status) + " Stub\r\n";
        for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
        out += "Content-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n";
        out += response.body;
        sendAll(fd, out);
      }
    }
    // The descriptor leaves the set and is closed under one lock. Were it closed first, the kernel
    // could reuse the number and the destructor would shut down a socket that is no longer this
    // one.
    std::lock_guard lock(mutex);
    openConnections.erase(fd);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
};

StubHttpServer::StubHttpServer(Handler handler) : state_(new State) {
  state_->handler = std::move(handler);
  state_->listenFd = listenOnLoopback(port_);
  state_->acceptThread = std::thread([s = state_] { s->acceptLoop(); });
}

StubHttpServer::~StubHttpServer() {
  {
    // The flag is set before any socket is shut down, so a thread woken by the shutdown sees it:
    // waitOrNoticeClose then does not count the wake-up as a close by the client, and acceptLoop
    // returns instead of retrying.
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    for (int fd : state_->openConnections) ::shutdown(fd, SHUT_RDWR);
  }
  state_->stopped.notify_all();
  ::shutdown(state_->listenFd, SHUT_RDWR);
  state_->acceptThread.join();
  ::close(state_->listenFd);
  // With the accept thread joined, no further connection threads are added. The list is moved out
  // and joined without the lock, since serve needs the mutex to finish.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    threads.swap(state_->connectionThreads);
  }
  for (auto& t : threads) t.join();
  delete state_;
}

std::string StubHttpServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

// A request whose thread has already copied the old handler is still answered by it.
void StubHttpServer::setHandler(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

std::size_t StubHttpServer::closedByClient() const {
  std::lock_guard lock(state_->mutex);
  return state_->closedByClient;
}

bool StubHttpServer::waitForClosedByClient(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // The condition is tested before sleeping, so closes counted before the call satisfy it at once.
  return state_->stopped.wait_for(lock, limit, [&] { return state_->closedByClient >= count; });
}

std::vector<RecordedRequest> StubHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

int StubHttpServer::closedPort() {
  int port = 0;
  int fd = listenOnLoopback(port);
  ::close(fd);
  return port;
}

} // namespace vorantide::testing
