#pragma once

#include <string>
#include <string_view>

namespace vorantide::client {

// Replaces the file at `path` with `bytes` in one step: the bytes go to a temporary file in the
// same directory, created with mode 0600 whatever the umask, flushed to disk and renamed over
// `path`. Readers see the old or the new contents whole; a failure leaves the old file as it was
// and throws std::system_error.
void writeFileAtomically(const std::string& path, std::string_view bytes);

} // namespace vorantide::client
