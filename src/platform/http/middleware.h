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

// A link of the chain around every route; the first added is the outermost.
class Middleware {
public:
  virtual ~Middleware() = default;
  virtual boost::asio::awaitable<Response> handle(Request& request, Context& context, const Next& next) const = 0;
};

} // namespace vorantide::platform::http
