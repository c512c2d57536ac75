#pragma once

#include "platform/http/middleware.h"

#include <chrono>

namespace vorantide::server {

// Gives each request one deadline for all of its database work (DatabaseDeadline), around its
// whole handler. A route that declares itself free of the request's deadline
// (GuardedHandler::underRequestDeadline) runs without it: the JSONL import, a batch of one-line
// transactions each bounded by the statement time-out, whose total grows with the file; and the
// device routes, which bound their database work themselves, around an exchange with WeChat that
// the deadline must not cut.
class DatabaseDeadlineMiddleware : public platform::http::Middleware {
public:
  explicit DatabaseDeadlineMiddleware(std::chrono::milliseconds deadline);

  boost::asio::awaitable<platform::http::Response> handle(platform::http::Request& request,
                                                          platform::http::Context& context,
                                                          const platform::http::Next& next) const override;

private:
  std::chrono::milliseconds deadline_;
};

} // namespace vorantide::server
