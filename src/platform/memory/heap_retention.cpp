#include "platform/memory/heap_retention.h"

#include <malloc.h>

namespace vorantide::platform::memory {

void retainFreedMemory() {
  // Fixed values, since setting either turns off glibc's own adjustment of both. A failure leaves
  // the allocator as it was, which is slower but correct, so it is not reported.
  mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

} // namespace vorantide::platform::memory
