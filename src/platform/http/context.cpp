#include "platform/http/context.h"

#include <cstdint>
#include <random>

namespace vorantide::platform::http {

std::string makeRequestId() {
  // Ids only correlate log lines; they guard nothing, so a per-thread generator seeded from the
  // system's random source is enough and keeps the request path free of system calls.
  thread_local std::mt19937_64 generator{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(32, '0');
  for (int half = 0; half < 2; ++half) {
    std::uint64_t bits = generator();
    for (int i = 0; i < 16; ++i) {
      id[static_cast<std::size_t>(half * 16 + i)] = kHex[bits & 15];
      bits >>= 4;
    }
  }
  return id;
}

} // namespace vorantide::platform::http
