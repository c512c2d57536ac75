#pragma once

namespace vorantide::platform::memory {

// Keeps memory that the process frees for its next use instead of handing it back to the kernel
// at once. Call at the start of main, before any thread starts.
//
// A page of the event feed builds and frees about a megabyte: the database's result, the page's
// records and the response text. With the allocator's own thresholds every such request ended
// with that memory returned (trimmed, or unmapped when it had been mapped on its own), and the
// next one took a page fault for every 4 kB of it again; on the machines measured that cost more
// than all the decoding and writing. Blocks of up to kMapThreshold now come from the heap, and
// a heap keeps up to kTrimThreshold free at its top before it shrinks.
void retainFreedMemory();

inline constexpr int kMapThreshold = 4 * 1024 * 1024;
inline constexpr int kTrimThreshold = 4 * 1024 * 1024;

} // namespace vorantide::platform::memory
