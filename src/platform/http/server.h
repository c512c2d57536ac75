#pragma once

#include "platform/http/application.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace vorantide::platform::http {

// The HTTP/1.1 server: a listener on the given io_context, which the caller runs, and one coroutine
// per connection. Keep-alive, pipelining (answered in order), chunked bodies, "Expect: 100-continue",
// head limits, head, read and idle time-outs, minimum rates for bodies and answers, requests that
// cannot succeed answered from their heads with their bodies unread, and a cap on connections held
// at once: beyond it a new connection takes the place of one whose loss costs working clients
// least (see ConnectionRoom), or, when every connection is at work, is closed as soon as it is
// accepted.
//
// Connections live on `io` behind a strand each, unless `connectionContexts` is given: then they are
// handed out round-robin to those contexts, each of which the caller must run on exactly one thread,
// so that a connection needs no strand and never wakes another thread.
class Server {
public:
  Server(boost::asio::io_context& io, Application app, std::vector<boost::asio::io_context*> connectionContexts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; throws std::runtime_error ("cannot bind 127.0.0.1:8080: ...") when it cannot.
  void start();
  // The bound port (the one picked when the options asked for 0).
  std::uint16_t port() const;
  // Connections held at once (from the options, or derived from the descriptor limit), once
  // started.
  std::size_t maxConnections() const;

  // Graceful stop, callable from any thread: stops accepting, closes idle connections and lets
  // requests in flight finish, answered with "Connection: close".
  void shutdown();
  // After shutdown(), for requests that outstayed their welcome: cancels every handler at work
  // (it answers, with "Connection: close", whatever its cancellation makes of it) and closes every
  // other connection. Callable from any thread.
  void cancelRequests();
  // Connections open, busy or not.
  std::size_t connectionCount() const;
  // Blocks until shutdown() has run and the last connection is gone. Not from an I/O thread.
  void wait();
  // The same, giving up at `deadline`; true when the server has stopped.
  bool waitUntil(std::chrono::steady_clock::time_point deadline);

  struct Impl;

private:
  std::shared_ptr<Impl> impl_;
};

} // namespace vorantide::platform::http
