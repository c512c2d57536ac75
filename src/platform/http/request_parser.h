#pragma once

#include "platform/http/request.h"

#include <cstddef>
#include <memory>

namespace vorantide::platform::http {

// Incremental HTTP/1.1 request parsing over llhttp. The llhttp callbacks are static functions that
// catch everything: no exception ever unwinds through the C parser.
class RequestParser {
public:
  struct Limits {
    std::size_t maxHeaderFieldBytes;
    std::size_t maxHeaderBytes;
    std::size_t maxHeaderFields;
    std::size_t maxBodyBytes;
  };

  enum class Event {
    needMore, // everything given was consumed; the request is not complete
    head,     // the head is complete and a body is to come (headRequest); resume() to read it
    request,  // a request is ready (takeRequest); bytes after it are left unconsumed
    error,    // malformed or over a head limit (errorStatus); the connection must close
  };

  struct Result {
    Event event;
    std::size_t consumed;
  };

  explicit RequestParser(Limits limits);
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  Result feed(const char* data, std::size_t size);
  // Continues after head or request.
  void resume();

  // After Event::head: the request as far as it has arrived, its body empty. The server judges
  // from it whether the body is worth reading.
  Request headRequest() const;
  // After Event::head: the head asks "Expect: 100-continue".
  bool wantsContinue() const;
  // Body bytes received so far for the request in progress (chunk framing not counted).
  std::size_t bodyBytes() const;

  // After Event::request. A request whose body went over the limit comes with bodyTooLarge() set
  // and its body unread; the connection cannot carry another request after it.
  Request takeRequest();
  // Whether the connection may carry another request after the one just taken.
  bool keepAlive() const { return keepAlive_; }
  // A request has begun and is not complete yet.
  bool inMessage() const { return inMessage_; }
  // A request has begun and its head is not complete yet.
  bool inHead() const { return inHead_; }
  // 400 (malformed), 431 (head too large) or 500 (the parser itself failed).
  int errorStatus() const { return errorStatus_; }
  const char* errorReason() const;

  struct State;

private:
  std::unique_ptr<State> state_;
  bool keepAlive_ = true;
  bool inMessage_ = false;
  bool inHead_ = false;
  int errorStatus_ = 400;
};

} // namespace vorantide::platform::http
