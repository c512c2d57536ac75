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
#include <vector>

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
    // The batch reaches the server without the Sync that ends it, so the server runs its
    // statements and then waits for the rest of the pipeline, inside the transaction if the
    // batch opened one and holding its locks, without ever saying it is ready (so its idle
    // limit never starts). The client's side is closed once the statements have run; the
    // server's stays open until the proxy goes.
    cutBeforeSync,
    // The batch is held back, as if the path to the server had stalled, until release(); then
    // it goes on and the session carries on as usual.
    holdUntilReleased,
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
  // The same beside what is armed already, for a second statement with a fault of its own.
  void armAlso(std::string needle, Fault fault, int times = 1);
  // How many armed faults have struck so far.
  int struck() const;
  // Sessions accepted so far.
  int sessions() const;
  // While set, new sessions are closed as soon as they are accepted, as if the server were
  // down; sessions already open go on.
  void refuseNewSessions(bool refuse);
  // Lets the batches held by holdUntilReleased go on, and those held later too.
  void release();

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
  struct Arming {
    std::string needle;
    Fault fault;
    int times;
  };
  std::vector<Arming> armings_;
  int struck_ = 0;
  int sessions_ = 0;
  bool released_ = false;
  std::condition_variable releasedChanged_;
  std::list<std::shared_ptr<Session>> live_;
  std::list<std::thread> threads_;
};

} // namespace vorantide::testing
