/*
 * Parses decimal integers strictly and converts URL components to and from percent-encoding. Bad
 * input gives an empty optional instead of a partial result. Decoding works on bytes and checks
 * the UTF-8 only at the end, because one character may be spread over several escapes.
 */
#include "platform/text/parsing.h"

#include "platform/text/unicode.h"

#include <limits>

namespace vorantide::platform::text {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

} // namespace

std::optional<std::int64_t> parseStrictInt64(std::string_view s) {
  bool negative = false;
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN fits.
  std::int64_t value = 0;
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Tests before multiplying, so the signed arithmetic never overflows. With value at
    // -922337203685477580, a digit 8 passes and gives exactly INT64_MIN, while a digit 9 is
    // refused.
    if (value < (min + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (negative) return value;
  // INT64_MIN has no positive counterpart, so "9223372036854775808" without a minus is refused
  // here.
  if (value == min) return std::nullopt;
  return -value;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two more characters must follow the percent sign: "%4" fails, "%41" gives "A".
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]);
    int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (!isValidUTF8(out)) return std::nullopt;
  return out;
}

std::string percentEncode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

} // namespace vorantide::platform::text
