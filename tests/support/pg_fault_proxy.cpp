#include "support/pg_fault_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace vorantide::testing {
namespace {

using namespace std::chrono_literals;

// A fault that has not come about in this long has gone wrong; the proxy then lets the
// exchange go on instead of hanging the test.
constexpr auto kStuck = 30s;

bool readExact(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::uint32_t bigEndian32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return ntohl(v);
}

// One message as it travels: its type byte (none for the start-up packet), length and payload.
bool readMessage(int fd, bool typed, std::string& message) {
  const std::size_t head = typed ? 5 : 4;
  message.assign(head, '\0');
  if (!readExact(fd, message.data(), head)) return false;
  const std::uint32_t length = bigEndian32(message.data() + head - 4);
  if (length < 4 || length > (1u << 30)) return false;
  message.resize(head + length - 4);
  return readExact(fd, message.data() + head, length - 4);
}

int connectTo(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

// The statement texts of a batch of client messages: those of Parse and of simple Query.
std::vector<std::string> statementTexts(const std::string& batch) {
  std::vector<std::string> texts;
  for (std::size_t at = 0; at + 5 <= batch.size();) {
    const char type = batch[at];
    const std::size_t end = at + 1 + bigEndian32(batch.data() + at + 1);
    const char* payload = batch.data() + at + 5;
    if (type == 'P') {
      const std::size_t name = std::strlen(payload);
      texts.emplace_back(payload + name + 1);
    } else if (type == 'Q') {
      texts.emplace_back(payload);
    }
    at = end;
  }
  return texts;
}

int countOf(const std::string& batch, char wanted) {
  int n = 0;
  for (std::size_t at = 0; at + 5 <= batch.size(); at += 1 + bigEndian32(batch.data() + at + 1)) {
    if (batch[at] == wanted) ++n;
  }
  return n;
}

} // namespace

struct PgFaultProxy::Session {
  ~Session() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
  void shutDown() {
    if (client >= 0) ::shutdown(client, SHUT_RDWR);
    if (server >= 0) ::shutdown(server, SHUT_RDWR);
  }

  // Atomic because the proxy's destructor may shut them down while serve() sets them up.
  std::atomic<int> client{-1};
  std::atomic<int> server{-1};
  std::mutex mutex;
  std::condition_variable changed;
  int backendPid = 0;
  int completions = 0; // statements the server has finished with, well or not
  bool serverEnded = false;
  bool withheld = false; // what the server sends no longer reaches the client
};

PgFaultProxy::PgFaultProxy(const std::string& host, int port, std::function<void(int)> endBackend)
    : host_(host), serverPort_(port), endBackend_(std::move(endBackend)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("fault proxy: cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

PgFaultProxy::~PgFaultProxy() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  releasedChanged_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (auto& session : live_) session->shutDown();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listener_);
}

void PgFaultProxy::arm(std::string needle, Fault fault, int times) {
  std::lock_guard lock(mutex_);
  armings_.clear();
  armings_.push_back({std::move(needle), fault, times});
}

void PgFaultProxy::armAlso(std::string needle, Fault fault, int times) {
  std::lock_guard lock(mutex_);
  armings_.push_back({std::move(needle), fault, times});
}

int PgFaultProxy::struck() const {
  std::lock_guard lock(mutex_);
  return struck_;
}

void PgFaultProxy::refuseNewSessions(bool refuse) { refusing_ = refuse; }

void PgFaultProxy::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  releasedChanged_.notify_all();
}

int PgFaultProxy::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

bool PgFaultProxy::claim(const std::string& batch, Fault& fault) {
  std::lock_guard lock(mutex_);
  const std::vector<std::string> texts = statementTexts(batch);
  for (Arming& arming : armings_) {
    if (arming.times == 0) continue;
    bool found = false;
    for (const auto& text : texts) found = found || text.rfind(arming.needle, 0) == 0;
    if (!found) continue;
    --arming.times;
    ++struck_;
    fault = arming.fault;
    return true;
  }
  return false;
}

void PgFaultProxy::acceptLoop() {
  while (!stopping_) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    if (refusing_) {
      ::close(client);
      continue;
    }
    auto session = std::make_shared<Session>();
    session->client = client;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      session->shutDown();
      return;
    }
    ++sessions_;
    live_.push_back(session);
    threads_.emplace_back([this, session] { serve(session); });
  }
}

void PgFaultProxy::serve(const std::shared_ptr<Session>& session) {
  session->server = connectTo(host_, serverPort_);
  if (session->server < 0) {
    session->shutDown();
    return;
  }
  std::thread fromServer([this, session] { pumpFromServer(session); });

  std::string message;
  // The start-up packet carries no type byte; everything after it does.
  bool ok = readMessage(session->client, false, message) && writeAll(session->server, message);
  std::string batch;
  while (ok && readMessage(session->client, true, message)) {
    batch += message;
    // Parse, Bind, Describe, Execute and Close wait for what ends their batch (Sync, Flush, a
    // simple Query...), so that a fault sees the whole batch a client sent at once.
    const char type = message[0];
    if (type == 'P' || type == 'B' || type == 'D' || type == 'E' || type == 'C') continue;
    Fault fault{};
    if (!claim(batch, fault)) {
      ok = writeAll(session->server, batch);
      batch.clear();
      continue;
    }
    if (fault == Fault::dropUnanswered) break;
    if (fault == Fault::holdUntilReleased) {
      {
        std::unique_lock lock(mutex_);
        releasedChanged_.wait(lock, [&] { return released_ || stopping_; });
        if (!released_) break; // the proxy goes: the batch never arrives
      }
      ok = writeAll(session->server, batch);
      batch.clear();
      continue;
    }
    if (fault == Fault::cutBeforeSync) {
      batch.resize(batch.size() - message.size());
      int expected = countOf(batch, 'E');
      {
        std::lock_guard lock(session->mutex);
        expected += session->completions;
        session->withheld = true;
      }
      // A Flush in the Sync's place makes the server answer (to nobody) now.
      const std::string flush{'H', 0, 0, 0, 4};
      writeAll(session->server, batch + flush);
      std::unique_lock lock(session->mutex);
      session->changed.wait_for(lock, kStuck, [&] { return session->completions >= expected || session->serverEnded; });
      ::shutdown(session->client, SHUT_RDWR);
      session->changed.wait(lock, [&] { return session->serverEnded; });
      break;
    }
    if (fault == Fault::cutAfterForward || fault == Fault::cutClientSide) {
      int expected = countOf(batch, 'E') + countOf(batch, 'Q');
      {
        std::lock_guard lock(session->mutex);
        expected += session->completions;
        session->withheld = true;
      }
      writeAll(session->server, batch);
      std::unique_lock lock(session->mutex);
      session->changed.wait_for(lock, kStuck, [&] { return session->completions >= expected || session->serverEnded; });
      if (fault == Fault::cutAfterForward) break;
      ::shutdown(session->client, SHUT_RDWR);
      // The server's side stays open, and its process idle, until the proxy goes.
      session->changed.wait(lock, [&] { return session->serverEnded; });
      break;
    }

    // endAfterAnswer: all but the Sync, and a Flush so that the server sends the answers now
    // rather than at the Sync.
    const std::string sync = message;
    batch.resize(batch.size() - sync.size());
    int expected = countOf(batch, 'E');
    {
      std::lock_guard lock(session->mutex);
      expected += session->completions;
    }
    const std::string flush{'H', 0, 0, 0, 4};
    ok = writeAll(session->server, batch + flush);
    batch.clear();
    int pid = 0;
    {
      std::unique_lock lock(session->mutex);
      session->changed.wait_for(lock, kStuck, [&] { return session->completions >= expected || session->serverEnded; });
      pid = session->backendPid;
    }
    if (pid != 0) endBackend_(pid);
    {
      std::unique_lock lock(session->mutex);
      session->changed.wait_for(lock, kStuck, [&] { return session->serverEnded; });
    }
    writeAll(session->server, sync); // to a session that is gone: nothing comes of it
  }
  session->shutDown();
  fromServer.join();
}

void PgFaultProxy::pumpFromServer(const std::shared_ptr<Session>& session) {
  std::string message;
  while (readMessage(session->server, true, message)) {
    const char type = message[0];
    {
      std::lock_guard lock(session->mutex);
      if (type == 'K' && message.size() >= 9) session->backendPid = static_cast<int>(bigEndian32(message.data() + 5));
      // CommandComplete, ErrorResponse, EmptyQueryResponse, PortalSuspended
      if (type == 'C' || type == 'E' || type == 'I' || type == 's') ++session->completions;
    }
    session->changed.notify_all();
    bool withheld = false;
    {
      std::lock_guard lock(session->mutex);
      withheld = session->withheld;
    }
    if (!withheld && !writeAll(session->client, message)) break;
  }
  {
    std::lock_guard lock(session->mutex);
    session->serverEnded = true;
  }
  session->changed.notify_all();
  // The client sees the end of the stream after everything the server sent.
  ::shutdown(session->client, SHUT_WR);
}

} // namespace vorantide::testing
