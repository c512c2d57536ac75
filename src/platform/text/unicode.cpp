/*
 * Checks, trims, lower-cases, compares and cuts UTF-8 text by Unicode rules, using ICU. Pure ASCII
 * text takes short paths in lower-casing and comparison, which avoid the conversion to UTF-16.
 * Counting and cutting by grapheme share one boundary walk that reports byte offsets into the
 * original string.
 */
#include "platform/text/unicode.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>

namespace vorantide::platform::text {
namespace {

// The bytes are read as unsigned; where char is signed, a byte of 0x80 or more would be negative
// and pass for ASCII.
bool isASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

} // namespace

bool isValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t length = static_cast<int32_t>(s.size());
  // ICU's macros index with int32_t, so longer text is reported as invalid without being scanned.
  if (s.size() > static_cast<size_t>(INT32_MAX)) return false;
  int32_t i = 0;
  while (i < length) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(p, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string trimWhitespace(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t length = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(p, next, length, c);
    // An ill-formed sequence counts as content and ends the trimming. For text made only of white
    // space, begin reaches the end and the second loop does not run, giving an empty string.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(p, 0, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return std::string(s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

std::string lowercased(std::string_view s) {
  if (isASCII(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps "I" becoming "i" even where the system language has other rules, such as
  // Turkish.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Normalization leaves ASCII unchanged, so two different ASCII texts cannot be equivalent. Both
  // must be ASCII, since the Kelvin sign U+212A is equivalent to a plain "K".
  if (isASCII(a) && isASCII(b)) return false;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return false;
  auto ua = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())));
  auto ub = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size())));
  auto na = nfd->normalize(ua, status);
  auto nb = nfd->normalize(ub, status);
  return U_SUCCESS(status) && na == nb;
}

namespace {

// Calls f(byteOffset) at every grapheme boundary after the start; stops when f returns false.
template <class F>
void forEachGraphemeBoundary(std::string_view s, F&& f) {
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // One check covers both calls above, as ICU functions do nothing once status holds a failure. On
  // this path f is never called, so graphemeCount gives 0 and prefixGraphemes the whole text.
  if (U_FAILURE(status) || !it) {
    utext_close(ut);
    return;
  }
  it->setText(ut, status);
  for (int32_t pos = it->next(); pos != icu::BreakIterator::DONE; pos = it->next()) {
    if (!f(static_cast<size_t>(pos))) break;
  }
  utext_close(ut);
}

} // namespace

std::size_t graphemeCount(std::string_view s) {
  std::size_t n = 0;
  forEachGraphemeBoundary(s, [&](size_t) {
    ++n;
    return true;
  });
  return n;
}

std::string prefixGraphemes(std::string_view s, std::size_t count) {
  if (count == 0) return {};
  std::size_t n = 0;
  // Stays at the full length when the text has fewer than count graphemes. For "e", U+0301, "x"
  // and a count of 1, the first boundary is at byte 3, so the accent is kept with its letter.
  std::size_t cut = s.size();
  forEachGraphemeBoundary(s, [&](size_t pos) {
    if (++n == count) {
      cut = pos;
      return false;
    }
    return true;
  });
  return std::string(s.substr(0, cut));
}

} // namespace vorantide::platform::text
