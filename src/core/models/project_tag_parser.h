#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorantide::core {

// Finds a hash-sign tag naming a known project in a text, such as "#alderwick fix login".
struct ProjectTagParser {
  struct Result {
    std::optional<std::string> projectID; // spelled as in the known ids, not as in the tag
    std::string text;                     // the text without the tag, or the input unchanged

    friend bool operator==(const Result&, const Result&) = default;
  };

  // The first tag in text order whose lower-cased name equals a lower-cased known id decides;
  // the tag is then cut out, blanks and tabs trimmed at both ends and runs of blanks collapsed.
  static Result extract(std::string_view text, const std::vector<std::string>& knownProjectIDs);
};

} // namespace vorantide::core
