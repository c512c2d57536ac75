/*
 * Reduces the optional and list comparisons to the single-string one, which tests canonical
 * equivalence.
 */
#include "server/api/wire_equality.h"

#include "platform/text/unicode.h"

namespace vorantide::server {

bool sameText(const std::string& a, const std::string& b) { return platform::text::canonicallyEqual(a, b); }

bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // Two absent values are equal; an absent one differs even from an empty string.
  if (!a || !b) return !a && !b;
  return sameText(*a, *b);
}

bool sameTexts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Checked first, so b[i] below stays in range.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!sameText(a[i], b[i])) return false;
  }
  return true;
}

} // namespace vorantide::server
