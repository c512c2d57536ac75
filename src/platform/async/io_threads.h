#pragma once

// The I/O threads: each runs an io_context of its own, so that what lives on one context (a
// connection, a database session) is only ever touched by that context's one thread and needs no
// strand or lock. The server runs one per core; the HTTP server deals connections out to them and
// the PostgreSQL client opens its sessions on them in turn.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace vorantide::platform::async {

class IoThreads {
public:
  // Starts `count` threads (at least one), each running its context until stop(), busy or not.
  explicit IoThreads(std::size_t count);
  // Stops, as stop() does.
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  std::size_t size() const { return contexts_.size(); }
  // The context of thread `index`, 0 to size() - 1.
  boost::asio::io_context& context(std::size_t index) { return *contexts_.at(index); }
  std::vector<boost::asio::io_context*> contexts() const;
  std::vector<boost::asio::any_io_executor> executors() const;

  // Stops every context and joins the threads. Work still queued is abandoned, not awaited: its
  // handlers are destroyed with the contexts. Idempotent; never from one of the threads.
  void stop();

  // The cores this process may run on (its affinity mask), not every core of the machine.
  static std::size_t usableCores();

private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

} // namespace vorantide::platform::async
