#pragma once

// Helpers shared by the platform/pg sources for turning libpq's texts into ours.

#include <exception>
#include <string>
#include <string_view>

struct pg_result;

namespace vorantide::platform::pg::detail {

// libpq's messages end in a newline and continue on indented lines; ours are one line.
std::string oneLine(std::string_view text);

// The ServerError of an error result, as an exception_ptr; null when the result carries no
// SQLSTATE (an error libpq made up itself, such as a lost connection).
std::exception_ptr serverErrorOf(const pg_result* result);

} // namespace vorantide::platform::pg::detail
