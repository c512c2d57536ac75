/*
 * Walks a parsed JSON tree depth first in search of a NUL character and stops at the first hit,
 * which is reported by the name of the top-level member above it.
 */
#include "platform/json/nul_text.h"

#include <boost/json.hpp>

#include <string_view>

namespace vorantide::platform::json {
namespace {

bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Depth is bounded by the parser's own limit.
bool anyTextHoldsNul(const boost::json::value& value) {
  switch (value.kind()) {
  case boost::json::kind::string: return holdsNul(value.get_string());
  case boost::json::kind::array:
    for (const boost::json::value& element : value.get_array()) {
      if (anyTextHoldsNul(element)) return true;
    }
    return false;
  case boost::json::kind::object:
    for (const auto& member : value.get_object()) {
      // The key is tested first, which spares the descent into its value when the key already
      // decides.
      if (holdsNul(member.key()) || anyTextHoldsNul(member.value())) return true;
    }
    return false;
  default: return false;
  }
}

} // namespace

std::optional<std::string> memberHoldingNul(const boost::json::value& value) {
  const boost::json::object* object = value.if_object();
  if (!object) return std::nullopt;
  for (const auto& member : *object) {
    if (anyTextHoldsNul(member.value())) return std::string(member.key());
  }
  return std::nullopt;
}

} // namespace vorantide::platform::json
