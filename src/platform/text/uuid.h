#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorantide::platform::text {

// A random (version 4) UUID in its canonical 36-character form.
std::string newUUIDUpper();
std::string newUUIDLower();

// The canonical upper-case form of a UUID given in any letter case; none when it is not one.
std::optional<std::string> canonicalUUID(std::string_view text);

} // namespace vorantide::platform::text
