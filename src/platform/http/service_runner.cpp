#include "platform/http/service_runner.h"

#include "platform/http/descriptor_limit.h"
#include "platform/http/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>

namespace vorantide::platform::http {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

const char* signalName(int signal) { return signal == SIGTERM ? "SIGTERM" : "SIGINT"; }

// The moment the first signal came, for the thread that times the grace.
struct StopRequest {
  std::mutex mutex;
  std::condition_variable arrived;
  bool requested = false;
  Clock::time_point at;
};

} // namespace

ServiceStop runService(asio::io_context& io, const Application& app, std::function<void()> onListening) {
  return runService(io, {}, app, ShutdownPolicy{}, std::move(onListening));
}

ServiceStop runService(asio::io_context& io, std::vector<asio::io_context*> connectionContexts, const Application& app,
                       std::function<void()> onListening) {
  return runService(io, std::move(connectionContexts), app, ShutdownPolicy{}, std::move(onListening));
}

ServiceStop runService(asio::io_context& io, std::vector<asio::io_context*> connectionContexts, const Application& app,
                       ShutdownPolicy policy, std::function<void()> onListening) {
  log::Logger logger = app.logger();
  // Every descriptor the system grants us: connections are capped below the limit (see Server),
  // and a higher limit lets more of them be held.
  std::size_t descriptors = raiseDescriptorLimit();
  Server server(io, app, std::move(connectionContexts));
  StopRequest stop;
  // Watch the signals before listening, so that none arriving once clients can connect is lost.
  auto signals = std::make_shared<asio::signal_set>(io, SIGTERM, SIGINT);
  // The second signal is watched for as soon as the first has come: a stop that hangs on a
  // stalled database must not need SIGKILL.
  auto onSecond = [logger, exitNow = policy.exitNow](const boost::system::error_code& ec, int signal) {
    if (ec || !exitNow) return;
    logger.warning("Second signal received, exiting at once without waiting for requests in flight",
                   {{"signal", signalName(signal)}});
    exitNow();
  };
  signals->async_wait(
      [&server, &stop, logger, signals = signals.get(), onSecond](const boost::system::error_code& ec, int signal) {
        if (ec) return;
        logger.info("Shutting down", {{"signal", signalName(signal)}});
        {
          std::lock_guard lock(stop.mutex);
          stop.requested = true;
          stop.at = Clock::now();
        }
        stop.arrived.notify_all();
        server.shutdown();
        signals->async_wait(onSecond);
      });
  try {
    server.start();
  } catch (...) {
    asio::post(io, [signals] { signals->cancel(); });
    throw;
  }
  const ServerOptions& options = app.options();
  logger.notice("Server started and listening", {{"address", options.host + ":" + std::to_string(server.port())},
                                                 {"maxConnections", std::to_string(server.maxConnections())},
                                                 {"descriptorLimit", std::to_string(descriptors)}});
  if (onListening) onListening();

  Clock::time_point graceEnds;
  {
    std::unique_lock lock(stop.mutex);
    stop.arrived.wait(lock, [&] { return stop.requested; });
    graceEnds = stop.at + policy.grace;
  }
  ServiceStop outcome = ServiceStop::graceful;
  if (!server.waitUntil(graceEnds)) {
    outcome = ServiceStop::requestsCut;
    logger.warning("Shutdown grace period ended with requests still running; cancelling them",
                   {{"grace_ms", std::to_string(policy.grace.count())},
                    {"connections", std::to_string(server.connectionCount())}});
    server.cancelRequests();
    server.waitUntil(Clock::now() + policy.settle);
  }
  // The signal set belongs to the I/O threads; let one of them retire it.
  std::promise<void> retired;
  asio::post(io, [&retired, signals = std::move(signals)]() mutable {
    signals->cancel();
    signals.reset();
    retired.set_value();
  });
  retired.get_future().wait();
  logger.info("Server stopped");
  return outcome;
}

} // namespace vorantide::platform::http
