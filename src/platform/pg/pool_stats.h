#pragma once

#include <cstddef>

namespace vorantide::platform::pg {

// What a Client's pool holds at one moment.
struct PoolStats {
  std::size_t open = 0;    // connections open or being opened
  std::size_t idle = 0;    // of those, waiting in the pool
  std::size_t waiting = 0; // callers queued for a connection
};

} // namespace vorantide::platform::pg
