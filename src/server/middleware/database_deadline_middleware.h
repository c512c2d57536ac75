#pragma once

#include "platform/http/middleware.h"

#include <chrono>
#include <string>
#include <vector>

namespace vorantide::server {

// Gives each request one deadline for all of its database work: the wait for a session, every
// statement, the creation queue. At the deadline the handler is cancelled, which stops the
// statement under way (the session is then closed after a cancel request to the server), and the
// request fails with pg::ConnectionError::deadlinePassed, answered like any database failure.
//
// Paths in `exemptPaths` run without it: a JSONL import is a batch of one-line transactions, each
// bounded by the statement time-out, whose total grows with the file.
class DatabaseDeadlineMiddleware : public platform::http::Middleware {
public:
  DatabaseDeadlineMiddleware(std::chrono::milliseconds deadline, std::vector<std::string> exemptPaths);

  boost::asio::awaitable<platform::http::Response> handle(platform::http::Request& request,
                                                          platform::http::Context& context,
                                                          const platform::http::Next& next) const override;

private:
  std::chrono::milliseconds deadline_;
  std::vector<std::string> exemptPaths_;
};

} // namespace vorantide::server
