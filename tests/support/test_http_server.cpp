/*
 * Serves an application from the test process, with the I/O threads started after the server and
 * joined last.
 */
#include "support/test_http_server.h"

namespace vorantide::testing {

platform::http::Application TestHttpServer::onFreePort(platform::http::Application app) {
  app.options().host = "127.0.0.1";
  app.options().port = 0;
  return app;
}

TestHttpServer::TestHttpServer(platform::http::Application app, int threads)
    : work_(io_.get_executor()), server_(io_, onFreePort(std::move(app))) {
  server_.start();
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

TestHttpServer::~TestHttpServer() {
  server_.shutdown();
  server_.wait();
  // The threads must still run io_ while wait blocks, so the work guard goes after it.
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

} // namespace vorantide::testing
