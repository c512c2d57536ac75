#pragma once

#include <cstddef>
#include <string_view>

namespace vorantide::platform::json {

// Length of the well-formed UTF-8 sequence that starts at text[i], or 0: the writer's test of
// what it copies as it stands.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i);

} // namespace vorantide::platform::json
