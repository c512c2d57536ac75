#pragma once

// A loopback proxy between a PostgreSQL client and the server, for fault tests. It reads the
// framing of the protocol's messages in both directions, just enough to pick out a statement by
// its text and to make the session fail at an exact point of that statement's exchange, where a
// test would otherwise have to hope for a moment.
//
//   PgFaultProxy proxy(db.host(), db.port(), [&](int pid) { db.exec(terminate(pid)); });
//   settings.port = proxy.port();
//   proxy.arm("COMMIT", PgFaultProxy::Fault::endAfterAnswer);
//
// Messages pass on unchanged otherwise. The client must not ask for TLS or GSS encryption.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vorantide::testing {

class PgFaultProxy {
public:
  enum class Fault {
    // The statement runs and its answer reaches the client; the Sync after it is held back
    // until the session's server process has been ended (endBackend) and is gone, then passed
    // on to the dead session. The client sees the statement's result, then the server's
    // goodbye and the end of the stream, but never the ready-for-query.
    endAfterAnswer,
    // Nothing of the client's batch holding the statement reaches the server: the session is
    // closed on both sides as the batch arrives, as if it had died unseen just before. The
    // client sees the end of the stream and no answer at all.
    dropUnanswered,
    // The batch reaches the server and runs there to its end (a COMMIT commits), but nothing the
    // server sends back from then on reaches the client; once the server has finished the batch,
    // the session is closed on both sides. The client sees the end of the stream and no answer.
    cutAfterForward,
    // As cutAfterForward, but only the client's side is closed: the server's side stays open
    // until the proxy goes, so the server process lives on, idle (in its transaction, if the
    // batch opened one, and holding its locks), as after a network drop it has not noticed.
    cutClientSide,
  };

  // Forwards to host:port (IPv4 or a name resolving to it). `endBackend(pid)` must end the
  // server process `pid` from another connection, e.g. with pg_terminate_backend.
  PgFaultProxy(const std::string& host, int port, std::function<void(int pid)> endBackend);
  ~PgFaultProxy();
  PgFaultProxy(const PgFaultProxy&) = delete;
  PgFaultProxy& operator=(const PgFaultProxy&) = delete;

  std::uint16_t port() const { return port_; }

  // The next `times` batches holding a statement (extended-protocol Parse or simple Query)
  // whose text begins with `needle` meet `fault`, one after another.
  void arm(std::string needle, Fault fault, int times = 1);
  // How many armed faults have struck so far.
  int struck() const;
  // Sessions accepted so far.
  int sessions() const;
  // While set, new sessions are closed as soon as they are accepted, as if the server were
  // down; sessions already open go on.
  void refuseNewSessions(bool refuse);

private:
  struct Session;
  void acceptLoop();
  void serve(const std::shared_ptr<Session>& session);
  void pumpFromServer(const std::shared_ptr<Session>& session);
  // Whether a batch of client messages meets the armed fault (then `fault` is set and one arming
  // used up).
  bool claim(const std::string& batch, Fault& fault);

  std::string host_;
  int serverPort_;
  std::function<void(int)> endBackend_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> refusing_{false};

  mutable std::mutex mutex_;
  std::string needle_;
  Fault fault_ = Fault::endAfterAnswer;
  int armed_ = 0;
  int struck_ = 0;
  int sessions_ = 0;
  std::list<std::shared_ptr<Session>> live_;
  std::list<std::thread> threads_;
};

} // namespace vorantide::testing
