#pragma once

// One database session lent by the pool to the body of Client::withConnection or
// Client::withTransaction. Statements run on it one after another, in order; it is valid only
// while that body runs and must not be shared between coroutines running at the same time.

#include "platform/log/logger.h"
#include "platform/pg/param.h"
#include "platform/pg/pipeline.h"
#include "platform/pg/result.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorantide::platform::pg {

namespace detail {
class ConnectionImpl;
class TransactionRun;
} // namespace detail

class Connection {
public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement with its parameters bound as $1, $2, ... (see param.h). Throws
  // ServerError when the server refuses it and ConnectionError when the connection fails.
  // Notices go to the logger of the surrounding withConnection/withTransaction call.
  template <class... Params>
  boost::asio::awaitable<Result> query(std::string_view sql, const Params&... params) {
    return execute(std::string(sql), std::vector<Param>{toParam(params)...}, std::nullopt);
  }

  // The same, with notices and the debug line of this statement going to the given logger.
  template <class... Params>
  boost::asio::awaitable<Result> query(const log::Logger& logger, std::string_view sql, const Params&... params) {
    return execute(std::string(sql), std::vector<Param>{toParam(params)...}, logger);
  }

  boost::asio::awaitable<Result> execute(std::string sql, std::vector<Param> params, std::optional<log::Logger> logger);

  // Sends the pipeline's statements in one round trip and returns their results in its order
  // (nothing for an empty one). They run as if one after another by query(), each with the same
  // locks and effects; the first one the server refuses is thrown as query() would throw it, and
  // those after it do not run. Inside a transaction the results count once the last one has
  // arrived; outside one, the statements form one implicit transaction, committed at the end of
  // the pipeline, and count only then.
  boost::asio::awaitable<std::vector<Result>> pipeline(Pipeline statements,
                                                       std::optional<log::Logger> logger = std::nullopt);

  // Closes the session when the body ends instead of giving it back to the pool, for a body that
  // leaves something behind on it (a session-level advisory lock, say) and cannot be sure it took
  // it away: the server drops what a session held when the session ends. Statements after this
  // call fail with ConnectionError; in withTransaction, so does the COMMIT, and the server rolls the
  // transaction back.
  void discard();

private:
  friend class Client;
  friend class detail::TransactionRun;
  // Inside a transaction, the statements go through its run, which opens it with the first.
  Connection(detail::ConnectionImpl& impl, const log::Logger& logger, detail::TransactionRun* run = nullptr)
      : impl_(impl), logger_(logger), run_(run) {}

  detail::ConnectionImpl& impl_;
  const log::Logger& logger_;
  detail::TransactionRun* run_;
};

} // namespace vorantide::platform::pg
