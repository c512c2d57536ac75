#pragma once

#include <cstddef>

namespace vorantide::platform::http {

// Raises this process's soft limit of open descriptors (RLIMIT_NOFILE) to its hard limit, and
// answers the soft limit in force afterwards (the old one when it cannot be raised).
std::size_t raiseDescriptorLimit();
// The soft limit of open descriptors in force now.
std::size_t descriptorLimit();
// How many descriptors this process has open now.
std::size_t openDescriptorCount();

// How many connections a server may hold under `limit` descriptors while `open` are already in
// use: what is left, less `reserve` for the descriptors opened later. The reserve never takes more
// than half of what is left, so that a low limit still leaves room to serve; at least one.
std::size_t connectionCapacity(std::size_t limit, std::size_t open, std::size_t reserve);

} // namespace vorantide::platform::http
