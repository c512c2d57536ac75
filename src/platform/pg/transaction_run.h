#pragma once

// One run of a transaction of Client::withTransaction, from its deferred BEGIN to what came of
// it, the settlement of a COMMIT in doubt and the end of a lost session's server process
// included. Internal to platform/pg; the rules it keeps are those of docs/architecture.md
// ("PostgreSQL sessions").

#include "platform/async/shield.h"
#include "platform/log/logger.h"
#include "platform/pg/connection.h"
#include "platform/pg/connection_impl.h"
#include "platform/pg/result.h"
#include "platform/pg/session_identity.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorantide::platform::pg::detail {

class Lease;
class Pool;

using TransactionBody = std::function<boost::asio::awaitable<void>(Connection&)>;

// How one run of a transaction ended.
struct RunOutcome {
  enum class Kind {
    committed,        // COMMIT completed (or the body sent nothing, and there was nothing to commit)
    failed,           // BEGIN, the body or COMMIT failed, or PostgreSQL rolled back: `error`
    lostBeforeCommit, // the session was lost before COMMIT was sent: nothing of it stands
    settledCommitted, // the session was lost after COMMIT was sent; PostgreSQL says it committed
    settledAborted,   // the same; PostgreSQL says it did not commit
    unknown,          // the same; nobody could say in time: `error`, and `reason` was logged
  };
  Kind kind = Kind::committed;
  std::exception_ptr error;
  std::string reason;
};

class TransactionRun {
public:
  // A run on the lease's session. When it may not run again, a loss before COMMIT, or a COMMIT
  // in doubt that did not commit, ends it as failed.
  TransactionRun(Pool& pool, Lease& lease, const log::Logger& logger, bool mayRunAgain);
  TransactionRun(const TransactionRun&) = delete;
  TransactionRun& operator=(const TransactionRun&) = delete;

  // Runs the body and commits. The body runs on the executor whose thread watches the session's
  // socket, since the transaction's locks are held across every hand-off between its round
  // trips. After lostBeforeCommit and settledAborted the lease holds a new session, and a lost
  // session's server process still inside the transaction has been ended.
  boost::asio::awaitable<RunOutcome> run(const TransactionBody& body);

  // The body's statements (through Connection). The first batch carries BEGIN before them and
  // the query of the transaction's id after them, in one round trip.
  boost::asio::awaitable<std::vector<Result>> execute(const std::vector<ConnectionImpl::StatementRef>& statements,
                                                      const log::Logger& logger);

private:
  // What PostgreSQL says of a transaction in doubt.
  struct Verdict {
    enum class Fate { committed, aborted, unknown } fate = Fate::unknown;
    std::string reason;              // unknown: why
    std::exception_ptr cancellation; // unknown: the cancellation that stopped the asking, if one did
  };

  boost::asio::awaitable<RunOutcome> runBeside(const TransactionBody& body);
  boost::asio::awaitable<RunOutcome> rollBack(std::exception_ptr failure);
  // COMMIT, and once it is out whatever follows, shielded from the caller's cancellation for
  // the grace.
  boost::asio::awaitable<RunOutcome> commit();
  boost::asio::awaitable<RunOutcome> commitAndSettle();
  // Asks new sessions in the lease's place how the transaction in doubt ended, within the pool's
  // outcomeWait, and logs what came of it with the transaction's id.
  boost::asio::awaitable<RunOutcome> settle(std::exception_ptr cause);
  boost::asio::awaitable<Verdict> askInTime();
  boost::asio::awaitable<Verdict> ask();
  // A new session in the lease's place, and the lost one's server process ended.
  boost::asio::awaitable<RunOutcome> afterLoss();
  // Ends the lost session's server process from `session`, if it is still inside this
  // transaction.
  boost::asio::awaitable<void> endLostProcess(ConnectionImpl& session);
  RunOutcome failed(std::exception_ptr error) const;
  RunOutcome unknown(std::string reason, std::exception_ptr error) const;
  std::string txid() const;

  Pool& pool_;
  Lease& lease_;
  const log::Logger& logger_;
  const bool mayRunAgain_;
  ConnectionImpl& session_;
  // Taken at the start: the session's identity, and with it the server's life.
  const SessionIdentity identity_;
  // The query of the transaction's id and start, with a mark of this run by which PostgreSQL's
  // view of the session tells it inside this transaction when the answers never came.
  const std::string takeId_;
  bool begun_ = false; // the batch carrying BEGIN went out (some of it, at least)
  std::optional<std::int64_t> id_;
  std::optional<std::int64_t> startedMicros_; // the transaction's start on the server
  async::ShieldGrace grace_;
};

} // namespace vorantide::platform::pg::detail
