#include "platform/http/service_runner.h"

#include "platform/http/descriptor_limit.h"
#include "platform/http/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <future>

namespace vorantide::platform::http {

void runService(boost::asio::io_context& io, const Application& app, std::function<void()> onListening) {
  runService(io, {}, app, std::move(onListening));
}

void runService(boost::asio::io_context& io, std::vector<boost::asio::io_context*> connectionContexts,
                const Application& app, std::function<void()> onListening) {
  namespace asio = boost::asio;
  log::Logger logger = app.logger();
  // Every descriptor the system grants us: connections are capped below the limit (see Server),
  // and a higher limit lets more of them be held.
  std::size_t descriptors = raiseDescriptorLimit();
  Server server(io, app, std::move(connectionContexts));
  // Watch the signals before listening, so that none arriving once clients can connect is lost.
  auto signals = std::make_shared<asio::signal_set>(io, SIGTERM, SIGINT);
  signals->async_wait([&server, logger](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    logger.info("Shutting down", {{"signal", signal == SIGTERM ? "SIGTERM" : "SIGINT"}});
    server.shutdown();
  });
  try {
    server.start();
  } catch (...) {
    asio::post(io, [signals] { signals->cancel(); });
    throw;
  }
  const ServerOptions& options = app.options();
  logger.notice("Server started and listening",
                {{"address", options.host + ":" + std::to_string(server.port())},
                 {"maxConnections", std::to_string(server.maxConnections())},
                 {"descriptorLimit", std::to_string(descriptors)}});
  if (onListening) onListening();
  server.wait();
  // The signal set belongs to the I/O threads; let one of them retire it.
  std::promise<void> retired;
  asio::post(io, [&retired, signals = std::move(signals)]() mutable {
    signals->cancel();
    signals.reset();
    retired.set_value();
  });
  retired.get_future().wait();
  logger.info("Server stopped");
}

} // namespace vorantide::platform::http
