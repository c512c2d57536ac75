#pragma once

#include <string_view>

namespace vorantide::server {

// PostgreSQL text cannot hold U+0000, so a text holding it names nothing stored: an id, an
// invitation code, a filter of a listing. The stores answer it as they answer any text that names
// or matches nothing, without trying a statement, which PostgreSQL would refuse.
inline bool namesNothingStored(std::string_view id) { return id.find('\0') != std::string_view::npos; }

} // namespace vorantide::server
