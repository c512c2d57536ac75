#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorantide::core {

// Integers 0 to 3 in the event JSON and the local projection; decimal text on the server.
enum class Priority : std::uint8_t { p0 = 0, p1 = 1, p2 = 2, p3 = 3 };

inline constexpr std::array<Priority, 4> allPriorities{Priority::p0, Priority::p1, Priority::p2, Priority::p3};

// 0 to 3; any other number gives none.
std::optional<Priority> priorityFromRawValue(std::int64_t value);
// The whole text lower-cased, untrimmed: "p0"/"0" ... "p3"/"3"; anything else gives none.
std::optional<Priority> priorityFromString(std::string_view text);

inline int rawValue(Priority priority) { return static_cast<int>(priority); }
std::string_view displayName(Priority priority); // "P0" ... "P3"
std::string_view emoji(Priority priority);       // one code point, UTF-8

} // namespace vorantide::core
