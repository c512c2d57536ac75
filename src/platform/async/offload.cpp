#include "platform/async/offload.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vorantide::platform::async {

namespace {

std::size_t blockingThreads = 0;

} // namespace

boost::asio::thread_pool& blockingPool() {
  static boost::asio::thread_pool* pool = [] {
    std::size_t threads = std::max<std::size_t>(4, 2 * std::max(1u, std::thread::hardware_concurrency()));
    if (const char* v = std::getenv("VORANTIDE_BLOCKING_THREADS")) {
      try {
        threads = std::max<std::size_t>(1, std::stoul(v));
      } catch (...) {}
    }
    blockingThreads = threads;
    // Never destroyed: work may still be queued while the process exits.
    return new boost::asio::thread_pool(threads);
  }();
  return *pool;
}

bool drainBlockingPool(std::chrono::milliseconds bound) {
  boost::asio::thread_pool& pool = blockingPool();
  // One marker per thread, each holding its thread until all have arrived: the queue is first in,
  // first out, so once every thread holds a marker, nothing posted before them is left or running.
  struct Markers {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t arrived = 0;
    bool released = false;
  };
  auto markers = std::make_shared<Markers>();
  const std::size_t threads = blockingThreads;
  for (std::size_t i = 0; i < threads; ++i) {
    boost::asio::post(pool, [markers, threads] {
      std::unique_lock lock(markers->mutex);
      ++markers->arrived;
      markers->changed.notify_all();
      markers->changed.wait(lock, [&] { return markers->released || markers->arrived == threads; });
    });
  }
  std::unique_lock lock(markers->mutex);
  const bool drained = markers->changed.wait_for(lock, bound, [&] { return markers->arrived == threads; });
  // Markers still queued pass straight through when their turn comes.
  markers->released = true;
  markers->changed.notify_all();
  return drained;
}

} // namespace vorantide::platform::async
