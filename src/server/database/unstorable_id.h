#pragma once

#include <string_view>

namespace vorantide::server {

// PostgreSQL text cannot hold U+0000, so an id holding it names nothing stored. The stores answer
// such an id as they answer any id that names nothing, without trying a statement, which
// PostgreSQL would refuse.
inline bool namesNothingStored(std::string_view id) { return id.find('\0') != std::string_view::npos; }

} // namespace vorantide::server
