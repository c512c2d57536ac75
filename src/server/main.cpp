// Start-up: configuration, the PostgreSQL client, the schema, the application, then serving until
// SIGTERM or SIGINT. Every fatal condition prints one line on standard output and exits 1.

#include "platform/async/io_threads.h"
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

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace {

namespace asio = boost::asio;
using namespace vorantide;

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
  try {
    platform::http::runService(ioThreads.context(0), ioThreads.contexts(), app);
  } catch (const std::exception& error) {
    printLine(std::string("Server error: ") + error.what());
    exitProcess(ioThreads, 1);
  }
  exitProcess(ioThreads, 0);
}
