// Start-up: configuration, the PostgreSQL client, the schema, the application, then serving until
// SIGTERM or SIGINT. Every fatal condition prints one line on standard output and exits 1.

#include "platform/http/service_runner.h"
#include "platform/pg/client.h"
#include "server/app/build_application.h"
#include "server/config/database_url.h"
#include "server/config/server_config.h"
#include "server/config/server_config_error.h"
#include "server/config/usage.h"
#include "server/database/postgres_schema.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace vorantide;

void printLine(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The I/O threads: one per core, each running its own io_context, so that a connection stays on
// one thread and needs no locking. The first context also carries the listener, the signals and the
// PostgreSQL client; handlers awaiting the client resume on their connection's own context.
class EventLoop {
public:
  EventLoop() {
    unsigned count = threadCount();
    for (unsigned i = 0; i < count; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      work_.push_back(asio::make_work_guard(*contexts_.back()));
    }
    for (auto& context : contexts_) threads_.emplace_back([io = context.get()] { io->run(); });
  }

  asio::io_context& io() { return *contexts_.front(); }
  std::vector<asio::io_context*> contexts() {
    std::vector<asio::io_context*> all;
    for (auto& context : contexts_) all.push_back(context.get());
    return all;
  }

  // Ends the process. Work still queued on the loop (the client's connections) is abandoned, not
  // awaited: nothing of it matters once the process goes.
  [[noreturn]] void exit(int status) {
    work_.clear();
    for (auto& context : contexts_) context->stop();
    for (auto& t : threads_) t.join();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
  }

private:
  // The cores this process may run on (its affinity mask), not every core of the machine.
  static unsigned threadCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
  }

  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

} // namespace

int main(int argc, char** argv) {
  if (std::optional<int> status = server::answerCommandLine(argc, argv)) return *status;

  server::ServerConfig config;
  try {
    config = server::ServerConfig::fromEnvironment(server::processEnvironment());
  } catch (const server::ServerConfigError& error) {
    printLine("Configuration error: " + error.description());
    return 1;
  }

  server::DatabaseURL url;
  try {
    url = server::parseDatabaseURL(config.databaseURL);
  } catch (const server::InvalidDatabaseURL& error) {
    printLine("Invalid DATABASE_URL: " + error.maskedValue());
    return 1;
  }
  platform::pg::ConnectionSettings settings;
  settings.host = url.host;
  settings.port = url.port;
  settings.user = url.user;
  settings.password = url.password;
  settings.database = url.database;
  settings.sslMode = url.sslmode;

  EventLoop loop;
  // Sessions are opened on the I/O threads in turn, like connections, so that no one thread carries
  // every session's I/O.
  std::vector<asio::any_io_executor> executors;
  for (asio::io_context* context : loop.contexts()) executors.push_back(context->get_executor());
  platform::pg::PoolOptions pool;
  pool.acquireTimeout = config.databasePoolWait;
  pool.statementTimeout = config.databaseStatementTimeout;
  pool.keepaliveIdle = config.databaseKeepaliveIdle;
  pool.keepaliveInterval = config.databaseKeepaliveInterval;
  pool.keepaliveCount = config.databaseKeepaliveCount;
  auto client = std::make_shared<platform::pg::Client>(std::move(executors), settings, pool);

  try {
    asio::co_spawn(loop.io(), server::PostgresSchema::migrate(*client), asio::use_future).get();
  } catch (const std::exception& error) {
    printLine(std::string("Database migration error: ") + error.what());
    loop.exit(1);
  }

  platform::http::Application app = server::buildApplication(config, client);
  try {
    platform::http::runService(loop.io(), loop.contexts(), app);
  } catch (const std::exception& error) {
    printLine(std::string("Server error: ") + error.what());
    loop.exit(1);
  }
  loop.exit(0);
}
