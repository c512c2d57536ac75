// The task store under load, for bench/store/store_bench.sh, which runs pgbench with the same
// statements beside it. Each mode prints one number.
//
//   vorantide_store_bench migrate   --host H --port P --user U --database D
//   vorantide_store_bench create    ... --clients C --threads T --count N    creations per second
//   vorantide_store_bench set-state ... --clients C --threads T --seconds S --tasks K
//                                                                           state changes per second
//   vorantide_store_bench snapshot  ... --seconds S                         snapshots per second
//   vorantide_store_bench pages     ... --seconds S --limit L               pages per second, walking
//                                                                           the whole feed repeatedly

#include "bench_options.h"
#include "platform/errors/describe_exception.h"
#include "platform/memory/heap_retention.h"
#include "platform/pg/client.h"
#include "server/database/postgres_schema.h"
#include "server/database/postgres_task_store.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace errors = vorantide::platform::errors;
namespace pg = vorantide::platform::pg;
using vorantide::server::PostgresTaskStore;
using Clock = std::chrono::steady_clock;

namespace {

// Drives the task store with concurrent coroutines on one io_context and reports a rate. The timed
// modes first spawn their callers, then measureFor runs them while a clock thread switches these
// two flags: calls that finish while measuring is set are counted, and stopping ends the loops.
// Each caller adds its own tally to the shared count only as it leaves, so the total is complete
// only once every thread has returned from io.run. The create mode uses neither flag; it ends when
// a shared countdown runs out.
std::atomic<bool> measuring{false};
std::atomic<bool> stopping{false};

// Completion handler for the spawned coroutines. The pointer is null when a coroutine ends
// normally; otherwise the whole process exits with status 1, so a run with a failed call prints no
// rate.
void fail(const std::exception_ptr& e) {
  if (e) {
    std::fprintf(stderr, "store bench failed: %s\n", errors::describeException(e).c_str());
    std::exit(1);
  }
}

PostgresTaskStore::NewTask benchTask() {
  return PostgresTaskStore::NewTask{"bench task",
                                    "body",
                                    "body",
                                    "bench",
                                    vorantide::core::TaskType::task,
                                    vorantide::core::Priority::p2,
                                    "default",
                                    false,
                                    std::nullopt,
                                    std::nullopt,
                                    std::nullopt};
}

// Callers share one countdown, and fetch_sub returns the value before the subtraction: the caller
// that sees 1 makes the last task, and the next sees 0 and ends. Each caller's final attempt still
// subtracts, so four clients leave the counter at -4.
asio::awaitable<void> creator(PostgresTaskStore& store, std::atomic<long>& remaining) {
  const PostgresTaskStore::NewTask task = benchTask();
  const std::optional<std::string> device;
  while (remaining.fetch_sub(1) > 0) co_await store.createTask(task, device);
}

// The seed makes each caller's sequence of picks repeatable. The range includes both ends, so
// tasks must be at least 1.
asio::awaitable<void> stateChanger(PostgresTaskStore& store, unsigned seed, int tasks, std::atomic<long>& count) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pick(1, tasks);
  const std::optional<std::string> device;
  long mine = 0;
  while (!stopping.load(std::memory_order_relaxed)) {
    char id[16];
    // Pads to four digits, so a pick of 7 becomes VT-0007.
    std::snprintf(id, sizeof id, "VT-%04d", pick(random));
    const std::string taskID = id;
    co_await store.setState(taskID, vorantide::core::TaskState::running, device);
    // Tested after the call returns: a change begun in the warm-up but finished in the measured
    // time counts, and one still in flight when measuring ends does not.
    if (measuring.load(std::memory_order_relaxed)) ++mine;
  }
  count += mine;
}

asio::awaitable<void> snapshotter(PostgresTaskStore& store, std::atomic<long>& count) {
  const std::string server = "bench";
  const std::string device = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  long mine = 0;
  while (!stopping.load(std::memory_order_relaxed)) {
    auto snapshot = co_await store.bootstrapSnapshot(server, device);
    // An empty store would give a meaningless rate, so there must be tasks before this mode runs.
    if (snapshot.tasks.empty()) std::abort();
    if (measuring.load(std::memory_order_relaxed)) ++mine;
  }
  count += mine;
}

asio::awaitable<void> pager(PostgresTaskStore& store, std::int64_t limit, std::atomic<long>& count) {
  long mine = 0;
  std::int64_t cursor = 0;
  while (!stopping.load(std::memory_order_relaxed)) {
    auto page = co_await store.listEventPage(cursor, limit);
    // Goes back to 0 after the last page. If the feed fills three pages, the fourth call reads the
    // first page again.
    cursor = page.hasMore ? page.nextCursor : 0;
    if (measuring.load(std::memory_order_relaxed)) ++mine;
  }
  count += mine;
}

// Runs the spawned callers for one warm-up second and `seconds` measured ones; per second.
double measureFor(asio::io_context& io, int threads, int seconds, std::atomic<long>& count) {
  Clock::duration measured{};
  std::thread clock([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto start = Clock::now();
    measuring = true;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    measuring = false;
    // Uses the elapsed time rather than the requested seconds, because sleep_for may overrun. It
    // is written before stopping is set and read only after clock.join.
    measured = Clock::now() - start;
    stopping = true;
  });
  std::vector<std::thread> workers;
  // The calling thread also runs the context, so only threads - 1 workers are started. The callers
  // must already be spawned, since run returns at once when there is no work.
  for (int t = 1; t < threads; ++t) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& w : workers) w.join();
  clock.join();
  return static_cast<double>(count.load()) / std::chrono::duration<double>(measured).count();
}

} // namespace

int main(int argc, char** argv) {
  // As the server process runs the store.
  vorantide::platform::memory::retainFreedMemory();
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s migrate|create|set-state|snapshot|pages --option value ...\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const vorantide::bench::BenchOptions options(argc, argv, 2);
  const pg::ConnectionSettings settings = options.connection();
  const int clients = options.integer("--clients", "1");
  const int threads = options.integer("--threads", "1");
  // Excludes the warm-up, so the default of 10 takes about 11 seconds.
  const int seconds = options.integer("--seconds", "10");

  asio::io_context io(threads);
  // The connection limit follows --clients, so that option sets both the number of callers and the
  // size of the pool.
  pg::Client client(io.get_executor(), settings, pg::PoolOptions{.maxConnections = static_cast<std::size_t>(clients)},
                    vorantide::platform::log::Logger("PostgreSQL", vorantide::platform::log::Level::warning));
  PostgresTaskStore store(client);
  std::atomic<long> count{0};

  if (mode == "migrate") {
    asio::co_spawn(io, vorantide::server::PostgresSchema::migrate(client), fail);
    io.run();
    return 0;
  }
  if (mode == "create") {
    // A fixed number of creations (task numbers end at 9999), timed from start to finish.
    std::atomic<long> remaining{options.longInteger("--count", "2000")};
    // Kept aside because the callers count remaining down past zero.
    const long total = remaining.load();
    // Nothing executes until io.run, so starting the clock after this loop misses no work.
    for (int c = 0; c < clients; ++c) asio::co_spawn(io, creator(store, remaining), fail);
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 1; t < threads; ++t) workers.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& w : workers) w.join();
    std::printf("%.0f\n", static_cast<double>(total) / std::chrono::duration<double>(Clock::now() - start).count());
    return 0;
  }
  if (mode == "set-state") {
    const int tasks = options.integer("--tasks", "1000");
    for (int c = 0; c < clients; ++c) {
      // Seeds start at 1 and differ by client, so callers don't all walk through the same tasks in
      // step.
      asio::co_spawn(io, stateChanger(store, static_cast<unsigned>(c) + 1, tasks, count), fail);
    }
  } else if (mode == "snapshot") {
    for (int c = 0; c < clients; ++c) asio::co_spawn(io, snapshotter(store, count), fail);
  } else if (mode == "pages") {
    const std::int64_t limit = std::stoll(options.text("--limit", "1000"));
    for (int c = 0; c < clients; ++c) asio::co_spawn(io, pager(store, limit, count), fail);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  std::printf("%.0f\n", measureFor(io, threads, seconds, count));
  return 0;
}
