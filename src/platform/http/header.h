#pragma once

#include <string>
#include <string_view>

namespace vorantide::platform::http {

struct Header {
  std::string name;
  std::string value;

  friend bool operator==(const Header&, const Header&) = default;
};

// ASCII case-insensitive comparison, as HTTP field names compare.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

} // namespace vorantide::platform::http
