#pragma once

// An HTTP application served in the test process on a free loopback port, by two I/O threads.

#include "platform/http/application.h"
#include "platform/http/server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <thread>
#include <vector>

namespace vorantide::testing {

class TestHttpServer {
public:
  explicit TestHttpServer(platform::http::Application app, int threads = 2);
  // Shuts down gracefully and joins the threads.
  ~TestHttpServer();

  std::uint16_t port() const { return server_.port(); }
  platform::http::Server& server() { return server_; }
  boost::asio::io_context& io() { return io_; }

private:
  static platform::http::Application onFreePort(platform::http::Application app);

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  platform::http::Server server_;
  std::vector<std::thread> threads_;
};

} // namespace vorantide::testing
