#pragma once

#include <string_view>

namespace vorantide::platform::http {

// The current time in the form of the "Date" field ("Sun, 06 Nov 1994 08:49:37 GMT"), formatted
// at most once a second per thread. Valid until the thread's next call.
std::string_view currentHttpDate();

} // namespace vorantide::platform::http
