/*
 * Compares names byte by byte up to the first difference, without allocating or depending on the
 * locale.
 */
#include "platform/http/header.h"

namespace vorantide::platform::http {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    // Only A to Z fold: 'E' (69) becomes 'e' (101), while '[' (91) must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

} // namespace vorantide::platform::http
