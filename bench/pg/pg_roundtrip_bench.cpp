// Round trips per second of a one-row parameterised SELECT through the client's pool, with a
// fixed number of concurrent callers. bench/pg/pg_bench.sh runs it beside pgbench.
//
//   vorantide_pg_bench --host H --port P --user U --database D --clients C --threads T --seconds S
//
// Prints the number of queries per second measured after a one-second warm-up.

#include "bench_options.h"
#include "platform/async/io_threads.h"
#include "platform/errors/describe_exception.h"
#include "platform/pg/client.h"

#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <map>
#include <random>
#include <string>
#include <thread>

namespace asio = boost::asio;
namespace errors = vorantide::platform::errors;
namespace pg = vorantide::platform::pg;

namespace {

constexpr const char* kSelect = "SELECT id, name FROM bench_items WHERE id = $1";
constexpr int kRows = 10000;

std::atomic<bool> measuring{false};
std::atomic<bool> stopping{false};

asio::awaitable<void> caller(pg::Client& client, unsigned seed, std::atomic<long>& count) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::int32_t> ids(1, kRows);
  long mine = 0;
  while (!stopping.load(std::memory_order_relaxed)) {
    const auto id = ids(random);
    auto rows = co_await client.query(kSelect, id);
    if (rows.size() != 1 || rows.front().get<std::string>(1).empty()) {
      std::fprintf(stderr, "unexpected result\n");
      std::abort();
    }
    if (measuring.load(std::memory_order_relaxed)) ++mine;
  }
  count += mine;
}

} // namespace

int main(int argc, char** argv) {
  const vorantide::bench::BenchOptions options(argc, argv);
  const pg::ConnectionSettings settings = options.connection();
  const int clients = options.integer("--clients", "1");
  const int threads = options.integer("--threads", "1");
  const int seconds = options.integer("--seconds", "10");

  // As in the server: one io_context per thread, sessions opened on them in turn, callers spread
  // over them.
  vorantide::platform::async::IoThreads ioThreads(static_cast<std::size_t>(threads));
  pg::Client client(ioThreads.executors(), settings,
                    pg::PoolOptions{.maxConnections = static_cast<std::size_t>(clients)},
                    vorantide::platform::log::Logger("PostgreSQL", vorantide::platform::log::Level::warning));
  std::atomic<long> count{0};
  std::latch finished(clients);
  for (int c = 0; c < clients; ++c) {
    asio::co_spawn(ioThreads.context(static_cast<std::size_t>(c % threads)),
                   caller(client, static_cast<unsigned>(c) + 1, count), [&finished](std::exception_ptr e) {
                     if (e) {
                       std::fprintf(stderr, "query failed: %s\n", errors::describeException(e).c_str());
                       std::exit(1);
                     }
                     finished.count_down();
                   });
  }

  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto start = std::chrono::steady_clock::now();
  measuring = true;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  measuring = false;
  const std::chrono::steady_clock::duration measured = std::chrono::steady_clock::now() - start;
  stopping = true;
  finished.wait();
  // The sessions, idle in the pool by now, close with the client once their threads have stopped.
  ioThreads.stop();

  const double elapsed = std::chrono::duration<double>(measured).count();
  std::printf("%.0f\n", static_cast<double>(count.load()) / elapsed);
  return 0;
}
