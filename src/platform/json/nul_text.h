#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>

namespace vorantide::platform::json {

// The first member of a top-level object under which some text (a string, or a key of a nested
// object) holds U+0000; none for any other value. The top-level keys themselves are not looked
// at: a record reads its members by name, so a key holding U+0000 is one no record has.
std::optional<std::string> memberHoldingNul(const boost::json::value& value);

} // namespace vorantide::platform::json
