#include "platform/async/offload.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

namespace vorantide::platform::async {

boost::asio::thread_pool& blockingPool() {
  static boost::asio::thread_pool* pool = [] {
    std::size_t threads = std::max<std::size_t>(4, 2 * std::max(1u, std::thread::hardware_concurrency()));
    if (const char* v = std::getenv("VORANTIDE_BLOCKING_THREADS")) {
      try {
        threads = std::max<std::size_t>(1, std::stoul(v));
      } catch (...) {
      }
    }
    // Never destroyed: work may still be queued while the process exits.
    return new boost::asio::thread_pool(threads);
  }();
  return *pool;
}

} // namespace vorantide::platform::async
