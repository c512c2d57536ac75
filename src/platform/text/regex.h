#pragma once

// Regular expressions over PCRE2, always in UTF mode with Unicode properties (UCP), so that
// classes like \s and \w and case-insensitive matching work on characters, not bytes.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorantide::platform::text {

class RegexError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class Regex {
public:
  struct Options {
    bool caseless = false;
    bool multiline = false;
    bool dotAll = false;
  };

  struct Match {
    // Byte offsets of the whole match (group 0) and of each group; a group that did not take
    // part has no value.
    std::vector<std::optional<std::pair<size_t, size_t>>> groups;
    std::optional<std::string_view> group(std::string_view subject, size_t index) const;
  };

  // Throws RegexError when the pattern does not compile.
  explicit Regex(std::string_view pattern, Options options);
  explicit Regex(std::string_view pattern) : Regex(pattern, Options{}) {}

  // The whole subject matches.
  bool fullMatch(std::string_view subject) const;
  // The first match at or after `start`; none when there is none or the subject is not UTF-8.
  std::optional<Match> search(std::string_view subject, size_t start = 0) const;

private:
  struct Code;
  std::shared_ptr<const Code> code_;
};

} // namespace vorantide::platform::text
