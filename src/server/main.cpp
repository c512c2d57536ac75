// Start-up: configuration, the PostgreSQL client, the schema, the application, then serving until
// SIGTERM or SIGINT. Every fatal condition prints one line on standard output and exits 1. A stop
// exits 0 when it answered every request in flight, kForcedStopStatus when it had to cut some short.

#include "platform/async/io_threads.h"
#include "platform/async/offload.h"
#include "platform/http/service_runner.h"
#include "platform/memory/heap_retention.h"
#include "platform/pg/client.h"
#include "server/app/build_application.h"
#include "server/config/database_url.h"
#include "server/config/server_config.h"
#include "server/config/server_config_error.h"
#include "server/config/usage.h"
#include "server/database/postgres_schema.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace {

namespace asio = boost::asio;
using namespace vorantide;

// Neither 1 (a fatal condition) nor 2 (a refused argument): a service manager can tell a stop that
// cancelled requests (the grace ran out, or a second signal came) from a failure to run at all.
constexpr int kForcedStopStatus = 3;

// After requests were cancelled, how long their cancel requests (queued for the blocking pool) may
// take to go out before the process ends all the same: a stalled server never answers them.
constexpr std::chrono::milliseconds kCancelRequestsBound{2'000};

void printLine(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Ends the process. Work still queued on the I/O threads (the client's connections) is abandoned,
// not awaited: nothing of it matters once the process goes.
[[noreturn]] void exitProcess(platform::async::IoThreads& ioThreads, int status) {
  ioThreads.stop();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

} // namespace

int main(int argc, char** argv) {
  platform::memory::retainFreedMemory();
  if (std::optional<int> status = server::answerCommandLine(argc, argv)) return *status;

  server::ServerConfig config;
  try {
    config = server::ServerConfig::fromEnvironment(server::processEnvironment());
  } catch (const server::ServerConfigError& error) {
    printLine("Configuration error: " + error.description());
    return 1;
  }

  platform::pg::ConnectionSettings settings;
  try {
    settings = server::parseDatabaseURL(config.databaseURL);
  } catch (const server::InvalidDatabaseURL& error) {
    printLine("Invalid DATABASE_URL: " + error.maskedValue());
    return 1;
  }

  // One I/O thread per core. The first context also carries the listener and the signals; handlers
  // awaiting the client resume on their connection's own context.
  platform::async::IoThreads ioThreads(platform::async::IoThreads::usableCores());
  const platform::pg::PoolOptions pool{
      .acquireTimeout = config.databasePoolWait,
      .statementTimeout = config.databaseStatementTimeout,
      .keepaliveIdle = config.databaseKeepaliveIdle,
      .keepaliveInterval = config.databaseKeepaliveInterval,
      .keepaliveCount = config.databaseKeepaliveCount,
  };
  // Sessions are opened on the I/O threads in turn, like connections, so that no one thread carries
  // every session's I/O.
  auto client = std::make_shared<platform::pg::Client>(ioThreads.executors(), settings, pool);

  try {
    asio::co_spawn(ioThreads.context(0), server::PostgresSchema::migrate(*client), asio::use_future).get();
  } catch (const std::exception& error) {
    printLine(std::string("Database migration error: ") + error.what());
    exitProcess(ioThreads, 1);
  }

  platform::http::Application app = server::buildApplication(config, client);
  if (config.unrecognisedLogLevel) {
    app.logger().warning("LOG_LEVEL names no level; logging at info",
                         {{"value", *config.unrecognisedLogLevel}, {"accepted", server::logLevelNames()}});
  }
  const platform::http::ShutdownPolicy shutdown{
      .grace = config.shutdownGrace,
      // At once: the I/O threads cannot be stopped from one of them, and nothing needs them now.
      .exitNow =
          [] {
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(kForcedStopStatus);
          },
  };
  platform::http::ServiceStop stop = platform::http::ServiceStop::graceful;
  try {
    stop = platform::http::runService(ioThreads.context(0), ioThreads.contexts(), app, shutdown);
  } catch (const std::exception& error) {
    printLine(std::string("Server error: ") + error.what());
    exitProcess(ioThreads, 1);
  }
  if (stop == platform::http::ServiceStop::graceful) exitProcess(ioThreads, 0);
  platform::async::drainBlockingPool(kCancelRequestsBound);
  exitProcess(ioThreads, kForcedStopStatus);
}
