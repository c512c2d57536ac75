#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorantide::platform::text {

// A whole text read as a signed 64-bit decimal: one optional "+" or "-", then one or more ASCII
// digits and nothing else (no blanks); leading zeros allowed; overflow refused.
std::optional<std::int64_t> parseStrictInt64(std::string_view text);

// Percent-decodes one URL component: "%XY" becomes that byte, "+" stays "+". None when a "%" is
// not followed by two hexadecimal digits or the result is not valid UTF-8.
std::optional<std::string> percentDecode(std::string_view component);

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~).
std::string percentEncode(std::string_view text);

} // namespace vorantide::platform::text
