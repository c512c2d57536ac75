#pragma once

#include "platform/http/context.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

#include <boost/asio/awaitable.hpp>

#include <functional>

namespace vorantide::platform::http {

// A route handler. Errors leave it as exceptions: HttpError for answers with a message, anything
// else ends as a 500 with an empty body.
using Handler = std::function<boost::asio::awaitable<Response>(Request&, Context&)>;
// The rest of the chain, as seen from a middleware.
using Next = Handler;

// True when a request, seen before its body is read, will be refused by its handler whatever the
// body holds (no credentials, say). Such a request is answered at once and its body never read,
// so a client announcing a large body it sends slowly cannot hold a connection on a route it may
// not use.
using HeadCheck = std::function<bool(const Request&)>;

// A handler with its refusals at the head beside it. The check must refuse exactly what the
// handler refuses before it reads the body, and answer nothing itself: the handler still runs, so
// that the answer is the handler's own.
struct GuardedHandler {
  Handler handler;
  HeadCheck refusedAtHead;
};

// A link of the chain around every route; the first added is the outermost.
class Middleware {
public:
  virtual ~Middleware() = default;
  virtual boost::asio::awaitable<Response> handle(Request& request, Context& context, const Next& next) const = 0;
};

} // namespace vorantide::platform::http
