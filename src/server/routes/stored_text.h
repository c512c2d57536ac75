#pragma once

// PostgreSQL holds U+0000 neither in text nor in jsonb, where every change also lands as its
// event. A value of a request becomes stored text here, as the route hands it to a store: text
// holding U+0000 is refused with a 400 naming the value's key ("Text for `title` key holds U+0000,
// which cannot be stored."), before the store runs a statement, and after the route's own checks.
//
// Only values that would be stored pass through. A value the route maps (a priority, a task type,
// a state or relation name), looks up (an id, an invitation code) or drops (a reason, a key no
// record declares) meets U+0000 as it meets any other text that is none of its names: the stores
// answer an id holding it as one that names nothing (server/database/unstorable_id.h).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorantide::server {

// `value` unchanged; platform::http::HttpError 400 when it holds U+0000.
std::string storedText(std::string_view key, std::string value);
// None stays none.
std::optional<std::string> storedText(std::string_view key, std::optional<std::string> value);
// Every element is looked at; the key named is that of the list.
std::vector<std::string> storedText(std::string_view key, std::vector<std::string> values);

} // namespace vorantide::server
