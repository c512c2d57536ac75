#include "platform/http/server.h"

#include "platform/errors/describe_exception.h"
#include "platform/http/descriptor_limit.h"
#include "platform/http/http_date.h"
#include "platform/http/http_error.h"
#include "platform/http/request_parser.h"
#include "platform/json/codec.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace vorantide::platform::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

class Connection;

// A connection's place among those waiting for a whole request. Guarded by its list's mutex,
// except `evicted`, which is only ever set, and under the server's mutex as well.
struct WaitingHook {
  Connection* owner = nullptr;
  WaitingHook* prev = nullptr;
  WaitingHook* next = nullptr;
  bool linked = false;
  Clock::time_point since{}; // when it began to wait
  std::atomic<bool> evicted{false};
};

// The connections of one I/O context that wait for a whole request (a head or a body still to
// come), the one that has waited longest first: a connection joins at the end when it is accepted
// or has written an answer to keep the connection for the next, and leaves once its request is
// whole or it closes. Its own thread and the listener both reach it, hence the mutex; each
// context has its own, so that the connections' threads never wait for each other.
class WaitingList {
public:
  std::mutex mutex;

  // With `mutex` held.
  void append(WaitingHook& hook, Clock::time_point now) {
    if (hook.linked) return;
    hook.since = now;
    hook.prev = tail_;
    hook.next = nullptr;
    (tail_ ? tail_->next : head_) = &hook;
    tail_ = &hook;
    hook.linked = true;
  }
  void unlink(WaitingHook& hook) {
    if (!hook.linked) return;
    (hook.prev ? hook.prev->next : head_) = hook.next;
    (hook.next ? hook.next->prev : tail_) = hook.prev;
    hook.prev = hook.next = nullptr;
    hook.linked = false;
  }
  WaitingHook* oldest() const { return head_; }

private:
  WaitingHook* head_ = nullptr;
  WaitingHook* tail_ = nullptr;
};

} // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& io, Application app, std::vector<asio::io_context*> connectionContexts)
      : io(io), connectionContexts(std::move(connectionContexts)), app(std::move(app)),
        router(this->app.sharedRouter()), logger(this->app.logger()), acceptor(asio::make_strand(io)) {
    for (std::size_t i = 0; i < std::max<std::size_t>(1, this->connectionContexts.size()); ++i) {
      waiting.push_back(std::make_unique<WaitingList>());
    }
  }

  asio::io_context& io;
  std::vector<asio::io_context*> connectionContexts;
  std::size_t nextContext = 0; // only touched by the accepting coroutine
  Application app;
  std::shared_ptr<const Router> router;
  log::Logger logger;
  tcp::acceptor acceptor;
  std::atomic<std::uint16_t> boundPort{0};
  std::atomic<std::size_t> maxConnections{0};

  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool stopping = false;
  bool acceptorDone = false;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  // Of those, the ones taken out of their waiting list to make room, until they have ended.
  std::size_t evicted = 0;
  // One list per connection context (one in all without them).
  std::vector<std::unique_ptr<WaitingList>> waiting;

  asio::awaitable<void> acceptLoop();
  asio::any_io_executor nextConnectionExecutor();
  std::size_t connectionCount();
  // Connections that count against the cap: those not already on their way out to make room.
  std::size_t connectionsHeld();
  std::shared_ptr<Connection> takeLongestWaiting();
  void add(const std::shared_ptr<Connection>& connection);
  void remove(Connection* connection);
  void acceptorFinished();
};

namespace {

bool outOfDescriptors(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::no_buffer_space || ec == boost::system::errc::not_enough_memory;
}

std::string errorBody(const HttpError& error) {
  boost::json::object inner;
  inner["message"] = error.message();
  boost::json::object outer;
  outer["error"] = std::move(inner);
  return json::writeJSON(boost::json::value(std::move(outer)));
}

bool isFrameworkField(std::string_view name) {
  return equalsIgnoringCase(name, "Content-Length") || equalsIgnoringCase(name, "Date") ||
         equalsIgnoringCase(name, "Server") || equalsIgnoringCase(name, "Connection") ||
         equalsIgnoringCase(name, "Transfer-Encoding");
}

bool safeFieldText(std::string_view text) { return text.find_first_of("\r\n") == std::string_view::npos; }

// Logs what escaped one of the server's coroutines, at error level with its type and description.
// Nothing is thrown from here: this runs as a completion handler, on an I/O thread.
void logEscaped(const log::Logger& logger, std::string_view message, const std::exception_ptr& error) noexcept {
  try {
    logger.error(message, {{"error.type", errors::exceptionTypeName(error)},
                           {"error.detail", errors::describeException(error)}});
  } catch (...) {
    // The log itself failed: nowhere left to report it.
  }
}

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

class Connection : public std::enable_shared_from_this<Connection> {
public:
  // From the listener: the connection waits for its first request from now on, in `waiting`, the
  // list of the context it is dealt to.
  Connection(std::shared_ptr<Server::Impl> server, tcp::socket socket, WaitingList& waiting)
      : server_(std::move(server)), options_(server_->app.options()), socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        parser_(RequestParser::Limits{options_.maxHeaderFieldBytes, options_.maxHeaderBytes, options_.maxHeaderFields,
                                      options_.maxBodyBytes}),
        waiting_(waiting) {
    hook_.owner = this;
    std::lock_guard lock(waiting_.mutex);
    waiting_.append(hook_, Clock::now());
  }
  ~Connection() {
    std::lock_guard lock(waiting_.mutex);
    waiting_.unlink(hook_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Whether the listener took it out of its waiting list to make room. Under the server's mutex.
  bool evicted() const { return hook_.evicted; }
  // From the listener, once it took the connection out of its list: closes it on its own executor.
  asio::awaitable<void> evict([[maybe_unused]] std::shared_ptr<Connection> self) {
    close();
    co_return;
  }
  asio::any_io_executor executor() { return socket_.get_executor(); }

  // Each coroutine holds the connection from the moment it is created, not from its first step:
  // run() may end (a connection accepted while shutting down) before the watchdog first runs.
  // The connection leaves the server only in run()'s completion, after what escaped run() is
  // logged, so that a server waiting for its last connection never stops before that line.
  void start() {
    asio::co_spawn(socket_.get_executor(), run(shared_from_this()),
                   asio::bind_cancellation_slot(cancelHandler_.slot(), [self = shared_from_this()](
                                                                           std::exception_ptr error) {
                     self->close();
                     if (error) logEscaped(self->server_->logger, "Connection ended by an exception", error);
                     self->server_->remove(self.get());
                   }));
    asio::co_spawn(socket_.get_executor(), watchdog(shared_from_this()),
                   [self = shared_from_this()](std::exception_ptr error) {
                     if (error) logEscaped(self->server_->logger, "Connection watchdog ended by an exception", error);
                   });
  }

  // Marks the connection for closing: now when it waits for a request, after the answer otherwise.
  void requestShutdown() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->shuttingDown_ = true;
      if (self->reading_ && !self->parser_.inMessage()) self->close();
    });
  }
  // Before start(), from the accepting coroutine.
  void markShuttingDown() { shuttingDown_ = true; }
  // Once shutdown's grace has run out: a handler at work is cancelled (whatever it awaits, a
  // statement say, is stopped) and its answer is the last; any other connection closes now.
  void cancelRequest() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->shuttingDown_ = true;
      if (!self->busy_) {
        self->close();
        return;
      }
      self->handlerCancelled_ = true;
      self->cancelHandler_.emit(asio::cancellation_type::terminal);
    });
  }

private:
  asio::awaitable<void> run(std::shared_ptr<Connection> self);
  asio::awaitable<void> watchdog(std::shared_ptr<Connection> self);
  asio::awaitable<Response> respond(Request& request);
  asio::awaitable<bool> writeResponse(const Request* request, const Response& response, bool keepAlive);
  asio::awaitable<void> linger();
  asio::awaitable<void> refuseSlowBody();

  // Starts the body's clock: from now the body must keep to the minimum rate.
  void startBody() {
    bodyStart_ = Clock::now();
    updateBodyDue();
    if (bodyDue_ < armedAt_) timer_.cancel();
  }
  // The body is late once it has arrived at less than the minimum rate on average since its clock
  // started, the grace past. Only ever moves later, as bytes arrive, so the watchdog needs no wake.
  void updateBodyDue() {
    if (options_.minBodyBytesPerSecond == 0) return;
    auto needed = std::chrono::milliseconds(parser_.bodyBytes() * 1000 / options_.minBodyBytesPerSecond);
    bodyDue_ = bodyStart_ + std::max<Clock::duration>(options_.bodyGrace, needed);
  }

  // Moves the deadline; `exact` wakes the watchdog when the new one is earlier than its alarm.
  void setDeadline(Clock::time_point deadline, bool exact) {
    deadline_ = deadline;
    if (exact && deadline < armedAt_) timer_.cancel();
  }

  // The request is whole, or is answered from what came of it: from now until its answer is written
  // the connection is at work and never closed to make room. False when the listener has just
  // taken it to close it: the request is dropped unanswered, as if the close had come first.
  bool stopWaiting() {
    std::lock_guard lock(waiting_.mutex);
    if (hook_.evicted) return false;
    waiting_.unlink(hook_);
    return true;
  }
  // An answer is written and the connection kept: it waits for the next request from now on.
  void startWaiting() {
    std::lock_guard lock(waiting_.mutex);
    if (!hook_.evicted && !closed_) waiting_.append(hook_, Clock::now());
  }

  void close() {
    {
      std::lock_guard lock(waiting_.mutex);
      waiting_.unlink(hook_);
    }
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
  }

  std::shared_ptr<Server::Impl> server_;
  const ServerOptions& options_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  // Reaches whatever run() awaits; emitted only while a handler is at work.
  asio::cancellation_signal cancelHandler_;
  RequestParser parser_;
  std::array<char, 16384> buffer_;

  Clock::time_point deadline_{};
  Clock::time_point armedAt_ = Clock::time_point::max();
  Clock::time_point bodyStart_{};
  Clock::time_point bodyDue_ = Clock::time_point::max(); // max: no body being read
  bool bodyTooSlow_ = false;
  bool busy_ = false;
  bool reading_ = false;
  bool closed_ = false;
  bool shuttingDown_ = false;
  bool handlerCancelled_ = false;
  WaitingList& waiting_;
  WaitingHook hook_;
};

asio::awaitable<void> Connection::watchdog([[maybe_unused]] std::shared_ptr<Connection> self) {
  while (!closed_) {
    Clock::time_point now = Clock::now();
    if (!busy_ && deadline_ <= now) {
      close();
      break;
    }
    // A body that fell behind is answered by run(), whose read this ends; when run() is not
    // reading, it looks at the body's due time itself before it reads again.
    if (reading_ && bodyDue_ <= now) {
      bodyTooSlow_ = true;
      boost::system::error_code ignored;
      socket_.cancel(ignored);
    }
    Clock::time_point bodyAlarm = bodyDue_ > now ? bodyDue_ : Clock::time_point::max();
    // A handler at work is never cut off; look again later.
    armedAt_ = busy_ ? now + options_.idleTimeout : std::min(deadline_, bodyAlarm);
    timer_.expires_at(armedAt_);
    co_await timer_.async_wait(kAwait);
  }
  armedAt_ = Clock::time_point::max();
}

asio::awaitable<void> Connection::run([[maybe_unused]] std::shared_ptr<Connection> self) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool requestDeadlineArmed = false;
  Clock::time_point requestDeadline{};
  // A new connection owes its first head within the header time-out of the accept; a later request
  // from its first byte (max: not yet begun).
  const Clock::time_point accepted = Clock::now();
  Clock::time_point headDeadline = accepted + options_.headerTimeout;
  deadline_ = std::min(headDeadline, accepted + options_.idleTimeout);
  while (!closed_) {
    if (begin == end) {
      begin = end = 0;
      if (shuttingDown_ && !parser_.inMessage()) break;
      if (bodyDue_ <= Clock::now()) bodyTooSlow_ = true;
      if (!bodyTooSlow_) {
        reading_ = true;
        const asio::mutable_buffer free = asio::buffer(buffer_);
        auto [ec, n] = co_await socket_.async_read_some(free, kAwait);
        reading_ = false;
        // End of stream, a reset, or a time-out that closed the socket: a partial request is
        // dropped without an answer. So are bytes whose read completed while a shutdown (or the
        // watchdog) closed the connection: no answer can reach the client, so the request must
        // not take effect either.
        if (closed_ || (ec && !bodyTooSlow_)) break;
        end = n;
      }
      if (bodyTooSlow_) {
        if (stopWaiting()) co_await refuseSlowBody();
        break;
      }
    }
    RequestParser::Result result = parser_.feed(buffer_.data() + begin, end - begin);
    begin += result.consumed;
    if (bodyDue_ != Clock::time_point::max()) updateBodyDue();

    if (result.event == RequestParser::Event::needMore || result.event == RequestParser::Event::head) {
      if (parser_.inMessage()) {
        if (!requestDeadlineArmed) {
          requestDeadlineArmed = true;
          Clock::time_point now = Clock::now();
          requestDeadline = now + options_.requestTimeout;
          if (headDeadline == Clock::time_point::max()) headDeadline = now + options_.headerTimeout;
        }
        // Once the head is in, the body has what is left of the request's time.
        Clock::time_point due = parser_.inHead() ? std::min(headDeadline, requestDeadline) : requestDeadline;
        if (due != deadline_) setDeadline(due, true);
      }
      if (result.event == RequestParser::Event::head) {
        // A request its handler would refuse whatever the body is answered now, the body unread
        // (and no "100 Continue" invites it): the connection cannot carry another request after
        // it. A client announcing a body it sends slowly cannot hold a connection for nothing.
        Request head = parser_.headRequest();
        if (server_->router->refusesAtHead(head)) {
          if (!stopWaiting()) break;
          busy_ = true;
          Response response = co_await respond(head);
          busy_ = false;
          deadline_ = Clock::now() + options_.requestTimeout;
          if (co_await writeResponse(&head, response, false)) co_await linger();
          break;
        }
        if (parser_.wantsContinue()) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          const asio::const_buffer interim = asio::buffer(kContinue);
          auto [ec, n] = co_await asio::async_write(socket_, interim, kAwait);
          if (ec) break;
        }
        startBody();
        parser_.resume();
      }
      continue;
    }

    if (result.event == RequestParser::Event::error) {
      if (!stopWaiting()) break;
      Response response =
          Response::json(errorBody(HttpError(parser_.errorStatus(), std::string(reasonPhrase(parser_.errorStatus())))),
                         parser_.errorStatus());
      if (co_await writeResponse(nullptr, response, false)) co_await linger();
      break;
    }

    // A whole request (or one whose body is too large to read).
    requestDeadlineArmed = false;
    bodyDue_ = Clock::time_point::max();
    if (!stopWaiting()) break;
    Request request = parser_.takeRequest();
    busy_ = true;
    Response response = co_await respond(request);
    busy_ = false;
    // A cancelled coroutine fails every later await; the answer must still go out.
    if (handlerCancelled_) co_await asio::this_coro::reset_cancellation_state();
    bool keepAlive = parser_.keepAlive() && !shuttingDown_ && !closed_;
    deadline_ = Clock::now() + options_.requestTimeout;
    if (!co_await writeResponse(&request, response, keepAlive)) break;
    if (!keepAlive) {
      if (request.bodyTooLarge()) co_await linger();
      break;
    }
    parser_.resume();
    headDeadline = Clock::time_point::max();
    deadline_ = Clock::now() + options_.idleTimeout;
    startWaiting();
  }
}

asio::awaitable<Response> Connection::respond(Request& request) {
  std::string id = makeRequestId();
  Context context(id, server_->logger.withMetadata({{kRequestIdKey, id}}));
  std::string failure;
  try {
    co_return co_await server_->router->handle(request, context);
  } catch (const HttpError& error) {
    co_return Response::json(errorBody(error), error.status());
  } catch (...) {
    failure = errors::exceptionTypeName(std::current_exception());
  }
  // The application's error middleware has already described the error; this line only records
  // the 500.
  context.logger().error("Internal error answered 500", {{kRequestMethodKey, request.method()},
                                                         {kRequestPathKey, request.target()},
                                                         {"error.type", failure}});
  co_return Response::empty(500);
}

asio::awaitable<bool> Connection::writeResponse(const Request* request, const Response& response, bool keepAlive) {
  std::string head;
  head.reserve(192 + response.headers.size() * 48);
  head += "HTTP/1.1 ";
  head += std::to_string(response.status);
  head += ' ';
  head += reasonPhrase(response.status);
  head += "\r\n";
  for (const Header& h : response.headers) {
    if (isFrameworkField(h.name) || !safeFieldText(h.name) || !safeFieldText(h.value)) continue;
    head += h.name;
    head += ": ";
    head += h.value;
    head += "\r\n";
  }
  bool bodyAllowed = response.status != 204 && response.status != 304 && response.status >= 200;
  if (bodyAllowed) {
    head += "Content-Length: ";
    head += std::to_string(response.body.size());
    head += "\r\n";
  }
  head += "Date: ";
  head += currentHttpDate();
  head += "\r\nServer: ";
  head += options_.serverName;
  head += "\r\n";
  if (!keepAlive) {
    head += "Connection: close\r\n";
  } else if (request && request->versionMajor() == 1 && request->versionMinor() == 0) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  bool sendBody = bodyAllowed && !(request && request->method() == "HEAD") && !response.body.empty();
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                            sendBody ? asio::buffer(response.body) : asio::const_buffer()};
  auto [ec, n] = co_await asio::async_write(socket_, buffers, kAwait);
  co_return !ec;
}

asio::awaitable<void> Connection::linger() {
  // The client may still be sending what we did not read; closing now would reset the connection
  // and could destroy the answer before the client reads it. Drain until it closes or time is up.
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  setDeadline(Clock::now() + options_.lingerTimeout, true);
  const asio::mutable_buffer drained = asio::buffer(buffer_);
  while (!closed_) {
    auto [ec, n] = co_await socket_.async_read_some(drained, kAwait);
    if (ec) break;
  }
}

asio::awaitable<void> Connection::refuseSlowBody() {
  bodyDue_ = Clock::time_point::max();
  Response response = Response::json(errorBody(HttpError(408, std::string(reasonPhrase(408)))), 408);
  deadline_ = Clock::now() + options_.requestTimeout;
  if (co_await writeResponse(nullptr, response, false)) co_await linger();
}

} // namespace

asio::any_io_executor Server::Impl::nextConnectionExecutor() {
  if (connectionContexts.empty()) return asio::make_strand(io);
  asio::io_context* context = connectionContexts[nextContext];
  nextContext = (nextContext + 1) % connectionContexts.size();
  return context->get_executor();
}

asio::awaitable<void> Server::Impl::acceptLoop() {
  auto self = shared_from_this();
  asio::steady_timer pause(acceptor.get_executor());
  const std::size_t cap = maxConnections;
  OverloadEpisode overload;
  OverloadEpisode evicting;
  for (;;) {
    const std::size_t context = connectionContexts.empty() ? 0 : nextContext;
    asio::any_io_executor dealtTo = nextConnectionExecutor();
    auto [ec, socket] = co_await acceptor.async_accept(dealtTo, kAwait);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
      if (outOfDescriptors(ec)) {
        // Out of descriptors all the same (something besides connections holds them): the
        // connection stays queued; retry once some close, neither spinning nor giving up.
        if (overload.begin(connectionsHeld())) {
          logger.warning("Cannot accept a connection", {{"error", ec.message()}});
        }
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(kAwait);
      }
      continue;
    }
    // Only this loop adds connections, so the count can only fall before this one is added.
    std::size_t open = connectionsHeld();
    if (open >= cap) {
      // Room is made by closing the connection that has waited longest for a whole request: one
      // that trickles its head or body, or idles, cannot hold its place against newcomers for
      // longer than the others take to come, while one whose request is at work keeps it.
      std::shared_ptr<Connection> victim = takeLongestWaiting();
      if (!victim) {
        // Every connection is at work. Shed at once: a connection left waiting would hold its
        // descriptor, and answering it would mean reading its request first.
        boost::system::error_code ignored;
        socket.close(ignored);
        if (overload.begin(open)) {
          logger.warning("Connection limit reached, closing new connections until some end",
                         {{"maxConnections", std::to_string(cap)}});
        }
        continue;
      }
      if (evicting.begin(open)) {
        logger.warning("Connection limit reached, closing the connections that have waited longest for a request",
                       {{"maxConnections", std::to_string(cap)}});
      }
      // On the victim's own thread, which alone touches its state; its descriptor is free once
      // this returns, so the new connection does not take the reserve's.
      asio::any_io_executor executor = victim->executor();
      asio::awaitable<void> closing = victim->evict(victim);
      co_await asio::co_spawn(executor, std::move(closing), asio::use_awaitable);
    }
    overload.accepted(open);
    evicting.accepted(open);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<Connection>(self, std::move(socket), *waiting[context]);
    add(connection);
    connection->start();
  }
  acceptorFinished();
}

std::shared_ptr<Connection> Server::Impl::takeLongestWaiting() {
  // Every list at once, always in the same order: only the listener holds more than one.
  std::vector<std::unique_lock<std::mutex>> locks;
  locks.reserve(waiting.size());
  for (auto& list : waiting) locks.emplace_back(list->mutex);
  for (;;) {
    WaitingList* from = nullptr;
    for (auto& list : waiting) {
      WaitingHook* oldest = list->oldest();
      if (oldest && (!from || oldest->since < from->oldest()->since)) from = list.get();
    }
    if (!from) return nullptr;
    WaitingHook& hook = *from->oldest();
    from->unlink(hook);
    // One that is being destroyed is gone already.
    std::shared_ptr<Connection> victim = hook.owner->weak_from_this().lock();
    if (!victim) continue;
    std::lock_guard lock(mutex);
    hook.evicted = true;
    ++evicted;
    return victim;
  }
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

std::size_t Server::Impl::connectionsHeld() {
  std::lock_guard lock(mutex);
  return connections.size() - evicted;
}

void Server::Impl::add(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex);
  if (stopping) connection->markShuttingDown();
  connections.emplace(connection.get(), connection);
}

void Server::Impl::remove(Connection* connection) {
  std::lock_guard lock(mutex);
  if (connection->evicted()) --evicted;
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
