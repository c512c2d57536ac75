/*
 * Wraps PCRE2 so that a pattern is compiled once and then matched many times. The constructor
 * builds two programs from the same pattern, one free to match anywhere for search() and one tied
 * to both ends for fullMatch(). Each call creates its own match data, so matching changes nothing
 * in the shared compiled code.
 */
#include "platform/text/regex.h"

#include <pcre2.h>

namespace vorantide::platform::text {

// Owns both programs. If the second compilation throws, the destructor still frees the first;
// freeing a null pointer does nothing.
struct Regex::Code {
  pcre2_code* code = nullptr;
  pcre2_code* anchored = nullptr;
  ~Code() {
    pcre2_code_free(code);
    pcre2_code_free(anchored);
  }
};

namespace {

pcre2_code* compile(std::string_view pattern, uint32_t flags) {
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &errorCode,
                                   &errorOffset, nullptr);
  if (!code) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(errorCode, buffer, sizeof buffer);
    throw RegexError("invalid regular expression at offset " + std::to_string(errorOffset) + ": " +
                     reinterpret_cast<const char*>(buffer));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE); // best effort; interpretation works without it
  return code;
}

struct MatchData {
  pcre2_match_data* data;
  explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
};

} // namespace

// The subject must be the same text that was searched, because the match holds offsets and not the
// characters. The returned view points into that subject.
std::optional<std::string_view> Regex::Match::group(std::string_view subject, size_t index) const {
  if (index >= groups.size() || !groups[index]) return std::nullopt;
  auto [b, e] = *groups[index];
  return subject.substr(b, e - b);
}

Regex::Regex(std::string_view pattern, Options options) {
  uint32_t flags = PCRE2_UTF | PCRE2_UCP;
  if (options.caseless) flags |= PCRE2_CASELESS;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  if (options.dotAll) flags |= PCRE2_DOTALL;
  auto code = std::make_shared<Code>();
  code->code = compile(pattern, flags);
  // Anchoring is part of the program, so the matcher backtracks until the end fits: "a|ab" fully
  // matches "ab", although a search would stop at "a".
  code->anchored = compile(pattern, flags | PCRE2_ANCHORED | PCRE2_ENDANCHORED);
  code_ = std::move(code);
}

bool Regex::fullMatch(std::string_view subject) const {
  MatchData md(code_->anchored);
  int rc = pcre2_match(code_->anchored, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md.data,
                       nullptr);
  return rc >= 0;
}

std::optional<Regex::Match> Regex::search(std::string_view subject, size_t start) const {
  if (start > subject.size()) return std::nullopt;
  MatchData md(code_->code);
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0, md.data,
                       nullptr);
  // Negative codes cover both a plain failure to match and errors, such as a start offset inside a
  // multi-byte character.
  if (rc < 0) return std::nullopt;
  uint32_t count = pcre2_get_ovector_count(md.data);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
  Match m;
  m.groups.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    // For "(a)|(b)" on "b", group 1 is unset and group 2 is 0 to 1; the empty entry keeps later
    // groups at their own numbers.
    if (ov[2 * i] == PCRE2_UNSET) {
      m.groups.emplace_back(std::nullopt);
    } else {
      m.groups.emplace_back(std::pair<size_t, size_t>{ov[2 * i], ov[2 * i + 1]});
    }
  }
  return m;
}

} // namespace vorantide::platform::text
