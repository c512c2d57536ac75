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

// A handler with what its route declares about itself beside it.
//
// refusedAtHead tells the handler's refusals at the head. The check must refuse exactly what the
// handler refuses before it reads the body, and answer nothing itself: the handler still runs, so
// that the answer is the handler's own.
//
// underRequestDeadline says whether a middleware that bounds a request as a whole with one deadline
// (the server bounds each request's database work so) may bound this route's. A route that says no
// either bounds its own work, around waits the deadline must not cut, or runs free of any (a batch
// whose length grows with its input).
struct GuardedHandler {
  Handler handler;
  HeadCheck refusedAtHead;
  bool underRequestDeadline = true;
};

// A link of the chain around every route; the first added is the outermost.
class Middleware {
public:
  virtual ~Middleware() = default;
  virtual boost::asio::awaitable<Response> handle(Request& request, Context& context, const Next& next) const = 0;
};

} // namespace vorantide::platform::http
