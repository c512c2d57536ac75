#pragma once

// Unicode text helpers over ICU. All text is UTF-8 in std::string.

#include <cstddef>
#include <string>
#include <string_view>

namespace vorantide::platform::text {

bool isValidUTF8(std::string_view text);

// Removes leading and trailing Unicode white space and line breaks (the White_Space property).
std::string trimWhitespace(std::string_view text);

// Full Unicode lower-casing, locale-independent. Invalid UTF-8 sequences become U+FFFD.
std::string lowercased(std::string_view text);

// Equality under Unicode canonical equivalence ("é" precomposed equals "e" + combining acute).
bool canonicallyEqual(std::string_view a, std::string_view b);

// Number of user-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view text);
// The first `count` user-perceived characters.
std::string prefixGraphemes(std::string_view text, std::size_t count);

} // namespace vorantide::platform::text
