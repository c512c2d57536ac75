/*
 * Scans a text for hash tags from left to right and stops at the first that names a known project,
 * returning that project's id and the text without the tag. Tags that match no id are stepped over
 * and stay in the text.
 */
#include "core/models/project_tag_parser.h"

#include "platform/text/regex.h"
#include "platform/text/unicode.h"

namespace vorantide::core {

ProjectTagParser::Result ProjectTagParser::extract(std::string_view text,
                                                   const std::vector<std::string>& knownProjectIDs) {
  static const platform::text::Regex tag(R"(#([a-zA-Z][a-zA-Z0-9\-]*))");

  // Kept index for index with knownProjectIDs, so a hit at i in the lower-cased copy finds the
  // original spelling at i.
  std::vector<std::string> known;
  known.reserve(knownProjectIDs.size());
  for (const auto& id : knownProjectIDs) known.push_back(platform::text::lowercased(id));

  std::size_t start = 0;
  while (auto match = tag.search(text, start)) {
    // Group 0 spans the hash sign as well, so the cut removes it; group 1 is the bare name.
    auto [begin, end] = *match->groups[0];
    std::string name = platform::text::lowercased(*match->group(text, 1));
    for (std::size_t i = 0; i < known.size(); ++i) {
      if (known[i] != name) continue;
      std::string rest;
      rest.append(text.substr(0, begin)).append(text.substr(end));
      auto first = rest.find_first_not_of(" \t");
      rest = first == std::string::npos ? std::string() : rest.substr(first, rest.find_last_not_of(" \t") - first + 1);
      // Erases one blank and searches again from the same place, so longer runs shrink step by
      // step. "fix #alderwick login" has two blanks after the cut and becomes "fix login" here.
      for (auto pos = rest.find("  "); pos != std::string::npos; pos = rest.find("  ", pos)) rest.erase(pos, 1);
      return Result{knownProjectIDs[i], std::move(rest)};
    }
    start = end; // a tag is never empty, so this always moves on
  }
  return Result{std::nullopt, std::string(text)};
}

} // namespace vorantide::core
