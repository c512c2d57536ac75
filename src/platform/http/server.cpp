#include "platform/http/server.h"

#include "platform/errors/describe_exception.h"
#include "platform/http/connection.h"
#include "platform/http/descriptor_limit.h"
#include "platform/http/server_impl.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>

namespace vorantide::platform::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Connections picked to make room that may still hold their descriptors at once: they come out of
// the reserve until their threads close them, which takes a moment, not a wait.
constexpr std::size_t kClosingAtOnce = 16;

bool outOfDescriptors(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::no_buffer_space || ec == boost::system::errc::not_enough_memory;
}

} // namespace

void logEscaped(const log::Logger& logger, std::string_view message, const std::exception_ptr& error) noexcept {
  try {
    logger.error(message, {{"error.type", errors::exceptionTypeName(error)},
                           {"error.detail", errors::describeException(error)}});
  } catch (...) {
    // The log itself failed: nowhere left to report it.
  }
}

Server::Impl::Impl(asio::io_context& io, Application app, std::vector<asio::io_context*> connectionContexts)
    : io(io), connectionContexts(std::move(connectionContexts)), app(std::move(app)), router(this->app.sharedRouter()),
      logger(this->app.logger()), acceptor(asio::make_strand(io)) {}

asio::awaitable<void> Server::Impl::acceptLoop() {
  asio::steady_timer pause(acceptor.get_executor());
  Episodes episodes;
  for (;;) {
    // Connections closed to make room still hold their descriptors until their threads close
    // them: a moment, unless those threads are all busy. Meanwhile new ones wait in the backlog.
    while (room->closingBacklog()) {
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(kAwait);
    }
    // Connections are dealt out to the contexts in turn: each stays on one thread, with no strand.
    const std::size_t context = connectionContexts.empty() ? 0 : nextContext;
    asio::any_io_executor dealtTo = connectionContexts.empty()
                                        ? asio::any_io_executor(asio::make_strand(io))
                                        : asio::any_io_executor(connectionContexts[context]->get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(dealtTo, kAwait);
    if (!ec) {
      if (!connectionContexts.empty()) nextContext = (nextContext + 1) % connectionContexts.size();
      receive(std::move(socket), context, episodes);
      continue;
    }
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
    if (outOfDescriptors(ec)) {
      // Out of descriptors all the same (something besides connections holds them): the
      // connection stays queued; retry once some close, neither spinning nor giving up.
      if (episodes.overload.begin(room->held())) {
        logger.warning("Cannot accept a connection", {{"error", ec.message()}});
      }
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(kAwait);
    }
  }
  acceptorFinished();
}

void Server::Impl::receive(tcp::socket socket, std::size_t context, Episodes& episodes) {
  const std::size_t open = room->held();
  ConnectionRoom::Admission admission = room->admit();
  if (admission.answer == ConnectionRoom::Admission::Answer::shed) {
    // Every connection is at work. Shed at once: a connection left waiting would hold its
    // descriptor, and answering it would mean reading its request first.
    boost::system::error_code ignored;
    socket.close(ignored);
    if (episodes.overload.begin(open)) {
      logger.warning("Connection limit reached, closing new connections until some end",
                     {{"maxConnections", std::to_string(room->capacity())}});
    }
    return;
  }
  if (admission.answer == ConnectionRoom::Admission::Answer::evict) {
    if (episodes.evicting.begin(open)) {
      logger.warning("Connection limit reached, closing the connections that have waited longest for a request",
                     {{"maxConnections", std::to_string(room->capacity())}});
    }
    if (admission.victim) admission.victim->evict();
  }
  episodes.overload.accepted(open);
  episodes.evicting.accepted(open);
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto connection = std::make_shared<Connection>(shared_from_this(), std::move(socket));
  room->seat(connection->seat(), context, connection, std::chrono::steady_clock::now());
  add(connection);
  connection->start();
}

void Server::Impl::acceptorFinished() {
  std::lock_guard lock(mutex);
  acceptorDone = true;
  changed.notify_all();
}

std::size_t Server::Impl::connectionCount() {
  std::lock_guard lock(mutex);
  return connections.size();
}

void Server::Impl::add(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex);
  if (stopping) connection->markShuttingDown();
  connections.emplace(connection.get(), connection);
}

void Server::Impl::remove(Connection* connection) {
  std::lock_guard lock(mutex);
  connections.erase(connection);
  if (connections.empty()) changed.notify_all();
}

Server::Server(asio::io_context& io, Application app, std::vector<asio::io_context*> connectionContexts)
    : impl_(std::make_shared<Impl>(io, std::move(app), std::move(connectionContexts))) {}

Server::~Server() {
  if (impl_->started) shutdown();
}

void Server::start() {
  const ServerOptions& options = impl_->app.options();
  // Errors name the address and the reason, on one line.
  auto fail = [&](const char* step, const boost::system::error_code& ec) {
    throw std::runtime_error(std::string("cannot ") + step + " " + options.host + ":" + std::to_string(options.port) +
                             ": " + ec.message());
  };
  tcp::endpoint endpoint;
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(options.host, ec);
  if (!ec) {
    endpoint = tcp::endpoint(address, options.port);
  } else {
    tcp::resolver resolver(impl_->io);
    auto results = resolver.resolve(options.host, std::to_string(options.port), tcp::resolver::passive, ec);
    if (ec || results.empty()) fail("resolve", ec);
    endpoint = results.begin()->endpoint();
  }
  tcp::acceptor& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) fail("open a socket for", ec);
  acceptor.set_option(tcp::acceptor::reuse_address(options.reuseAddress), ec);
  if (ec) fail("configure", ec);
  acceptor.bind(endpoint, ec);
  if (ec) fail("bind", ec);
  acceptor.listen(options.backlog, ec);
  if (ec) fail("listen on", ec);
  impl_->boundPort = acceptor.local_endpoint().port();
  // Each connection context opens its reactor's descriptors (epoll, an eventfd, a timerfd) only on
  // first use, after this count: they come out of the connections' share, not out of the reserve.
  const std::size_t reactors = 3 * impl_->connectionContexts.size();
  impl_->maxConnections =
      options.maxConnections != 0
          ? options.maxConnections
          : connectionCapacity(descriptorLimit(), openDescriptorCount() + reactors, options.reservedDescriptors);
  impl_->room =
      std::make_unique<ConnectionRoom>(impl_->maxConnections,
                                       std::max<std::size_t>(1, impl_->connectionContexts.size()), kClosingAtOnce);
  {
    std::lock_guard lock(impl_->mutex);
    impl_->started = true;
  }
  // A listener that died would leave shutdown waiting for it: its end is recorded either way.
  asio::co_spawn(acceptor.get_executor(), impl_->acceptLoop(), [impl = impl_](std::exception_ptr error) {
    if (!error) return;
    logEscaped(impl->logger, "Listener ended by an exception", error);
    impl->acceptorFinished();
  });
}

std::uint16_t Server::port() const { return impl_->boundPort; }

std::size_t Server::maxConnections() const { return impl_->maxConnections; }

void Server::shutdown() {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->stopping = true;
    for (auto& [raw, weak] : impl_->connections) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
  }
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
  for (auto& c : live) c->requestShutdown();
}

void Server::cancelRequests() {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& [raw, weak] : impl_->connections) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) c->cancelRequest();
}

std::size_t Server::connectionCount() const { return impl_->connectionCount(); }

void Server::wait() {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [&] {
    return impl_->stopping && (impl_->acceptorDone || !impl_->started) && impl_->connections.empty();
  });
}

bool Server::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_until(lock, deadline, [&] {
    return impl_->stopping && (impl_->acceptorDone || !impl_->started) && impl_->connections.empty();
  });
}

} // namespace vorantide::platform::http
