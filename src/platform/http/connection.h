#pragma once

// One accepted connection: a coroutine that reads requests, has them answered in order and writes
// the answers, and a watchdog for its time-outs and minimum rates.

#include "platform/http/connection_room.h"
#include "platform/http/request_parser.h"
#include "platform/http/response.h"
#include "platform/http/server_impl.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>

namespace vorantide::platform::http {

class Connection final : public ConnectionRoom::Occupant, public std::enable_shared_from_this<Connection> {
public:
  using Clock = std::chrono::steady_clock;

  Connection(std::shared_ptr<Server::Impl> server, boost::asio::ip::tcp::socket socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Its place in the server's room, which the listener seats it in before start().
  ConnectionRoom::Seat& seat() { return seat_; }

  // Each coroutine holds the connection from the moment it is created, not from its first step:
  // run() may end (a connection accepted while shutting down) before the watchdog first runs.
  // The connection leaves the server only in run()'s completion, after what escaped run() is
  // logged, so that a server waiting for its last connection never stops before that line.
  void start();
  // From the listener, which picked it to make room: closed on its own thread.
  void evict() override;
  // Marks the connection for closing: now when it waits for a request, after the answer otherwise.
  void requestShutdown();
  // Before start(), from the accepting coroutine.
  void markShuttingDown() { shuttingDown_ = true; }
  // Once shutdown's grace has run out: a handler at work is cancelled (whatever it awaits, a
  // statement say, is stopped) and its answer is the last; any other connection closes now.
  void cancelRequest();

private:
  boost::asio::awaitable<void> run(std::shared_ptr<Connection> self);
  boost::asio::awaitable<void> watchdog(std::shared_ptr<Connection> self);
  // Reads more into the buffer; false when the connection is done (closed, ended by the client, or
  // its body too slow and answered 408).
  boost::asio::awaitable<bool> readMore();
  // Once a request has begun: its head and whole-request deadlines.
  void armRequestDeadlines();
  // At the end of a head with a body to come; false when the request was answered from its head
  // and the connection is done.
  boost::asio::awaitable<bool> beginBody();
  // A whole request: has it answered; false when the connection is done after it.
  boost::asio::awaitable<bool> answer();
  boost::asio::awaitable<Response> respond(Request& request);
  boost::asio::awaitable<bool> writeResponse(const Request* request, const Response& response, bool keepAlive);
  boost::asio::awaitable<void> linger();
  boost::asio::awaitable<void> refuseSlowBody();

  // Tells the room what the connection is doing now; false once it was picked to make room.
  bool report(ConnectionRoom::Phase phase);
  // What it waits for when it is about to read.
  ConnectionRoom::Phase waitingPhase() const;

  // Starts the body's clock: from now the body must keep to the minimum rate.
  void startBody();
  // The body is late once it has arrived at less than the minimum rate on average since its clock
  // started, the grace past. Only ever moves later, as bytes arrive, so the watchdog needs no wake.
  void updateBodyDue();

  // An answer that did not go out in one write: from now the client must take it at the minimum
  // rate.
  void startAnswer();
  // From the watchdog while an answer goes out: credits what the client took since the last look,
  // closes the connection when it has fallen behind, and tells the room whether it keeps up.
  void checkAnswerPace(Clock::time_point now);
  // Bytes of the answer the client has taken so far, as the kernel's send queue shows it.
  std::size_t answerTaken();

  // Moves the deadline; `exact` wakes the watchdog when the new one is earlier than its alarm.
  void setDeadline(Clock::time_point deadline, bool exact);
  void close();

  std::shared_ptr<Server::Impl> server_;
  const ServerOptions& options_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  // Reaches whatever run() awaits; emitted only while a handler is at work.
  boost::asio::cancellation_signal cancelHandler_;
  RequestParser parser_;
  std::array<char, 16384> buffer_;
  ConnectionRoom::Seat seat_;

  // The bytes read and not yet parsed: buffer_[begin_, end_).
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  Clock::time_point deadline_{};
  // The request in progress: its head's deadline (max: no request begun since the last answer)
  // and its whole deadline.
  Clock::time_point headDeadline_{};
  Clock::time_point requestDeadline_{};
  bool requestDeadlineArmed_ = false;
  Clock::time_point armedAt_ = Clock::time_point::max();
  Clock::time_point bodyStart_{};
  Clock::time_point bodyDue_ = Clock::time_point::max(); // max: no body being read
  // While an answer goes out (answerCheck_ not max): bytes handed to the kernel, bytes the client
  // had taken at the last look, when it falls behind, and when to look again.
  std::size_t answerHanded_ = 0;
  std::size_t answerTaken_ = 0;
  Clock::time_point answerDue_ = Clock::time_point::max();
  Clock::time_point answerLooked_{};
  Clock::time_point answerCheck_ = Clock::time_point::max();
  bool answerJudged_ = false; // looked at once already: the next look judges its pace
  bool bodyTooSlow_ = false;
  bool answered_ = false; // an answer was written: between requests it idles rather than awaits a head
  bool busy_ = false;
  bool reading_ = false;
  bool closed_ = false;
  bool shuttingDown_ = false;
  bool handlerCancelled_ = false;
};

} // namespace vorantide::platform::http
