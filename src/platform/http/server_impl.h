#pragma once

// The server's state as its listener and its connections share it.

#include "platform/http/connection_room.h"
#include "platform/http/server.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorantide::platform::http {

class Connection;

// Overload episodes: while connections are shed, or accepting fails for want of descriptors, the
// log gets one line, not one per connection. An episode ends once the connections have fallen a
// tenth below where they stood when it began.
class OverloadEpisode {
public:
  // True when this starts an episode, which the caller then reports.
  bool begin(std::size_t connections) {
    if (active_) return false;
    active_ = true;
    endsBelow_ = connections - connections / 10;
    return true;
  }
  void accepted(std::size_t connections) {
    if (active_ && connections < endsBelow_) active_ = false;
  }

private:
  bool active_ = false;
  std::size_t endsBelow_ = 0;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(boost::asio::io_context& io, Application app, std::vector<boost::asio::io_context*> connectionContexts);

  boost::asio::io_context& io;
  std::vector<boost::asio::io_context*> connectionContexts;
  std::size_t nextContext = 0; // only touched by the accepting coroutine
  Application app;
  std::shared_ptr<const Router> router;
  log::Logger logger;
  boost::asio::ip::tcp::acceptor acceptor;
  std::atomic<std::uint16_t> boundPort{0};
  std::atomic<std::size_t> maxConnections{0};
  // Made by start(), once the cap is known; one shard per connection context.
  std::unique_ptr<ConnectionRoom> room;

  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool stopping = false;
  bool acceptorDone = false;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;

  // The listener's log of what it sheds, or closes to make room, or cannot accept.
  struct Episodes {
    OverloadEpisode overload;
    OverloadEpisode evicting;
  };

  boost::asio::awaitable<void> acceptLoop();
  // Seats a connection just accepted, closing another to make room for it, or sheds it.
  void receive(boost::asio::ip::tcp::socket socket, std::size_t context, Episodes& episodes);
  std::size_t connectionCount();
  void add(const std::shared_ptr<Connection>& connection);
  void remove(Connection* connection);
  void acceptorFinished();
};

// Logs what escaped one of the server's coroutines, at error level with its type and description.
// Nothing is thrown from here: this runs as a completion handler, on an I/O thread.
void logEscaped(const log::Logger& logger, std::string_view message, const std::exception_ptr& error) noexcept;

} // namespace vorantide::platform::http
