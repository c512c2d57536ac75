#include "platform/http/connection.h"

#include "platform/errors/describe_exception.h"
#include "platform/http/http_date.h"
#include "platform/http/http_error.h"
#include "platform/json/codec.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/completion_condition.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <limits>
#include <string>

namespace vorantide::platform::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Phase = ConnectionRoom::Phase;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kNever = std::chrono::steady_clock::time_point::max();

std::string errorBody(const HttpError& error) {
  boost::json::object inner;
  inner["message"] = error.message();
  boost::json::object outer;
  outer["error"] = std::move(inner);
  return json::writeJSON(boost::json::value(std::move(outer)));
}

Response errorResponse(int status) {
  return Response::json(errorBody(HttpError(status, std::string(reasonPhrase(status)))), status);
}

bool isFrameworkField(std::string_view name) {
  return equalsIgnoringCase(name, "Content-Length") || equalsIgnoringCase(name, "Date") ||
         equalsIgnoringCase(name, "Server") || equalsIgnoringCase(name, "Connection") ||
         equalsIgnoringCase(name, "Transfer-Encoding");
}

bool safeFieldText(std::string_view text) { return text.find_first_of("\r\n") == std::string_view::npos; }

// The status line and fields of an answer, with the fields the server writes itself.
std::string responseHead(const Request* request, const Response& response, bool bodyAllowed, bool keepAlive,
                         const std::string& serverName) {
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
  if (bodyAllowed) {
    head += "Content-Length: ";
    head += std::to_string(response.body.size());
    head += "\r\n";
  }
  head += "Date: ";
  head += currentHttpDate();
  head += "\r\nServer: ";
  head += serverName;
  head += "\r\n";
  if (!keepAlive) {
    head += "Connection: close\r\n";
  } else if (request && request->versionMajor() == 1 && request->versionMinor() == 0) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

} // namespace

Connection::Connection(std::shared_ptr<Server::Impl> server, tcp::socket socket)
    : server_(std::move(server)), options_(server_->app.options()), socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      parser_(RequestParser::Limits{options_.maxHeaderFieldBytes, options_.maxHeaderBytes, options_.maxHeaderFields,
                                    options_.maxBodyBytes}) {}

Connection::~Connection() { server_->room->leave(seat_); }

void Connection::start() {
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

void Connection::evict() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
}

void Connection::requestShutdown() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->shuttingDown_ = true;
    if (self->reading_ && !self->parser_.inMessage()) self->close();
  });
}

void Connection::cancelRequest() {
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

bool Connection::report(Phase phase) { return server_->room->report(seat_, phase, Clock::now()); }

Phase Connection::waitingPhase() const {
  if (!parser_.inMessage()) return answered_ ? Phase::idle : Phase::head;
  return parser_.inHead() ? Phase::head : Phase::body;
}

void Connection::startBody() {
  bodyStart_ = Clock::now();
  updateBodyDue();
  if (bodyDue_ < armedAt_) timer_.cancel();
}

void Connection::updateBodyDue() {
  if (options_.minBodyBytesPerSecond == 0) return;
  auto needed = std::chrono::milliseconds(parser_.bodyBytes() * 1000 / options_.minBodyBytesPerSecond);
  bodyDue_ = bodyStart_ + std::max<Clock::duration>(options_.bodyGrace, needed);
}

void Connection::startAnswer() {
  if (options_.minAnswerBytesPerSecond == 0) return;
  Clock::time_point now = Clock::now();
  answerDue_ = now + options_.answerGrace;
  answerLooked_ = now;
  // The first look comes early and only credits what the socket buffers swallowed at once; the
  // client is judged from the next look on, by what it took in between.
  answerCheck_ = now + options_.answerPaceInterval() / 4;
  answerJudged_ = false;
  if (answerCheck_ < armedAt_) timer_.cancel();
}

std::size_t Connection::answerTaken() {
  // What was handed to the kernel and has left its send queue, acknowledged by the client's end.
  // Bytes of an earlier answer still queued make it look lower for a moment, never higher.
  int queued = 0;
  if (::ioctl(socket_.native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return answerTaken_;
  const auto inKernel = static_cast<std::size_t>(queued);
  return answerHanded_ > inKernel ? std::max(answerTaken_, answerHanded_ - inKernel) : answerTaken_;
}

void Connection::checkAnswerPace(Clock::time_point now) {
  const std::size_t taken = answerTaken();
  const std::size_t gained = taken - answerTaken_;
  answerTaken_ = taken;
  // Each byte taken buys the client 1/rate of a second, never more than the grace ahead of now: the
  // socket buffers' first gulp cannot pay for minutes of not reading.
  const std::size_t rate = options_.minAnswerBytesPerSecond;
  answerDue_ = std::min(answerDue_ + std::chrono::microseconds(gained * 1'000'000 / rate), now + options_.answerGrace);
  if (answerDue_ <= now) {
    close();
    return;
  }
  // Behind: it took less since the last look than the rate asks.
  const auto looked = std::chrono::duration_cast<std::chrono::microseconds>(now - answerLooked_);
  const bool behind = answerJudged_ && gained * 1'000'000 < rate * static_cast<std::size_t>(looked.count());
  answerJudged_ = true;
  answerLooked_ = now;
  answerCheck_ = now + options_.answerPaceInterval();
  report(behind ? Phase::slowAnswer : Phase::work);
}

void Connection::setDeadline(Clock::time_point deadline, bool exact) {
  deadline_ = deadline;
  if (exact && deadline < armedAt_) timer_.cancel();
}

void Connection::close() {
  server_->room->leave(seat_);
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  timer_.cancel();
}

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
    if (answerCheck_ <= now) {
      checkAnswerPace(now);
      if (closed_) break;
    }
    Clock::time_point bodyAlarm = bodyDue_ > now ? bodyDue_ : kNever;
    // A handler at work is never cut off; look again later.
    armedAt_ = busy_ ? now + options_.idleTimeout : std::min({deadline_, bodyAlarm, answerCheck_});
    timer_.expires_at(armedAt_);
    co_await timer_.async_wait(kAwait);
  }
  armedAt_ = kNever;
}

asio::awaitable<void> Connection::run([[maybe_unused]] std::shared_ptr<Connection> self) {
  // A new connection owes its first head within the header time-out of the accept; a later request
  // from its first byte (max: not yet begun).
  const Clock::time_point accepted = Clock::now();
  headDeadline_ = accepted + options_.headerTimeout;
  deadline_ = std::min(headDeadline_, accepted + options_.idleTimeout);
  while (!closed_) {
    if (begin_ == end_) {
      const bool more = co_await readMore();
      if (!more) break;
    }
    RequestParser::Result result = parser_.feed(buffer_.data() + begin_, end_ - begin_);
    begin_ += result.consumed;
    if (bodyDue_ != kNever) updateBodyDue();

    if (result.event == RequestParser::Event::needMore || result.event == RequestParser::Event::head) {
      if (parser_.inMessage()) armRequestDeadlines();
      if (result.event == RequestParser::Event::head) {
        const bool bodyWanted = co_await beginBody();
        if (!bodyWanted) break;
      }
      continue;
    }
    if (result.event == RequestParser::Event::error) {
      if (!report(Phase::work)) break;
      Response response = errorResponse(parser_.errorStatus());
      if (co_await writeResponse(nullptr, response, false)) co_await linger();
      break;
    }
    // A whole request (or one whose body is too large to read).
    const bool kept = co_await answer();
    if (!kept) break;
  }
}

asio::awaitable<bool> Connection::readMore() {
  begin_ = end_ = 0;
  if (shuttingDown_ && !parser_.inMessage()) co_return false;
  if (bodyDue_ <= Clock::now()) bodyTooSlow_ = true;
  if (!bodyTooSlow_) {
    if (!report(waitingPhase())) co_return false;
    reading_ = true;
    const asio::mutable_buffer free = asio::buffer(buffer_);
    auto [ec, n] = co_await socket_.async_read_some(free, kAwait);
    reading_ = false;
    // End of stream, a reset, or a time-out that closed the socket: a partial request is dropped
    // without an answer. So are bytes whose read completed while a shutdown (or the watchdog)
    // closed the connection: no answer can reach the client, so the request must not take effect
    // either.
    if (closed_ || (ec && !bodyTooSlow_)) co_return false;
    end_ = n;
  }
  if (bodyTooSlow_) {
    if (report(Phase::work)) co_await refuseSlowBody();
    co_return false;
  }
  co_return true;
}

void Connection::armRequestDeadlines() {
  if (!requestDeadlineArmed_) {
    requestDeadlineArmed_ = true;
    Clock::time_point now = Clock::now();
    requestDeadline_ = now + options_.requestTimeout;
    if (headDeadline_ == kNever) headDeadline_ = now + options_.headerTimeout;
  }
  // Once the head is in, the body has what is left of the request's time.
  Clock::time_point due = parser_.inHead() ? std::min(headDeadline_, requestDeadline_) : requestDeadline_;
  if (due != deadline_) setDeadline(due, true);
}

asio::awaitable<bool> Connection::beginBody() {
  // A request its handler would refuse whatever the body is answered now, the body unread (and no
  // "100 Continue" invites it): the connection cannot carry another request after it. A client
  // announcing a body it sends slowly cannot hold a connection for nothing.
  Request head = parser_.headRequest();
  if (server_->router->refusesAtHead(head)) {
    if (!report(Phase::work)) co_return false;
    busy_ = true;
    Response response = co_await respond(head);
    busy_ = false;
    deadline_ = Clock::now() + options_.requestTimeout;
    if (co_await writeResponse(&head, response, false)) co_await linger();
    co_return false;
  }
  if (parser_.wantsContinue()) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    const asio::const_buffer interim = asio::buffer(kContinue);
    auto [ec, n] = co_await asio::async_write(socket_, interim, kAwait);
    if (ec) co_return false;
  }
  startBody();
  parser_.resume();
  co_return true;
}

asio::awaitable<bool> Connection::answer() {
  requestDeadlineArmed_ = false;
  bodyDue_ = kNever;
  // From now until its answer is written the connection is at work and never closed to make room;
  // unless it was picked just now, and then the request is dropped, as if the close had come first.
  if (!report(Phase::work)) co_return false;
  Request request = parser_.takeRequest();
  busy_ = true;
  Response response = co_await respond(request);
  busy_ = false;
  // A cancelled coroutine fails every later await; the answer must still go out.
  if (handlerCancelled_) co_await asio::this_coro::reset_cancellation_state();
  bool keepAlive = parser_.keepAlive() && !shuttingDown_ && !closed_;
  deadline_ = Clock::now() + options_.requestTimeout;
  if (!co_await writeResponse(&request, response, keepAlive)) co_return false;
  if (!keepAlive) {
    if (request.bodyTooLarge()) co_await linger();
    co_return false;
  }
  parser_.resume();
  answered_ = true;
  headDeadline_ = kNever;
  deadline_ = Clock::now() + options_.idleTimeout;
  co_return true;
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
  const bool bodyAllowed = response.status != 204 && response.status != 304 && response.status >= 200;
  const std::string head = responseHead(request, response, bodyAllowed, keepAlive, options_.serverName);
  const bool sendBody = bodyAllowed && !(request && request->method() == "HEAD") && !response.body.empty();
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                            sendBody ? asio::buffer(response.body) : asio::const_buffer()};
  // Most answers go out in one write. One that does not is followed by the watchdog, which judges
  // from how much the kernel took whether the client keeps up.
  answerHanded_ = answerTaken_ = 0;
  const std::size_t total = asio::buffer_size(buffers);
  auto handed = [this, total](const boost::system::error_code& ec, std::size_t written) -> std::size_t {
    answerHanded_ = written;
    // Watched only once a write has left some of it behind: an answer the kernel took whole costs
    // no timer.
    if (written > 0 && written < total && answerCheck_ == kNever) startAnswer();
    // Each write offers all that is left, not asio's 64 kB: the kernel takes what its buffers
    // hold, so a large answer costs a call per fill of the buffers rather than per 64 kB.
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  };
  auto [ec, n] = co_await asio::async_write(socket_, buffers, handed, kAwait);
  answerDue_ = answerCheck_ = kNever;
  co_return !ec;
}

asio::awaitable<void> Connection::linger() {
  // The client may still be sending what we did not read; closing now would reset the connection
  // and could destroy the answer before the client reads it. Drain until it closes or time is up.
  report(Phase::lingering);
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
  bodyDue_ = kNever;
  Response response = errorResponse(408);
  deadline_ = Clock::now() + options_.requestTimeout;
  if (co_await writeResponse(nullptr, response, false)) co_await linger();
}

} // namespace vorantide::platform::http
