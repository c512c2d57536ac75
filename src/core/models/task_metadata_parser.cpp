#include "core/models/task_metadata_parser.h"

#include "platform/text/regex.h"
#include "platform/text/unicode.h"

#include <array>
#include <vector>

namespace vorantide::core {
namespace {

using platform::text::Regex;

// "^" is the start of the whole text (no multi-line mode), so "(?:^|\n)" means the start of a
// line. "\s" is Unicode white space, line breaks included: a value may stand on the next line.
constexpr std::array<std::string_view, 5> kCreatorPatterns{
    R"(创建人[：:]\s*([^\n,，]+))", R"(creator[：:]\s*([^\n,，]+))", R"(创建者[：:]\s*([^\n,，]+))",
    R"((?:^|\n)by\s+([^\n,，]+))",  R"(@([^\s,，]+)\s+created)",
};

constexpr std::array<std::string_view, 5> kAssigneePatterns{
    R"(处理人[：:]\s*([^\n,，]+))",   R"(assignee[：:]\s*([^\n,，]+))", R"(负责人[：:]\s*([^\n,，]+))",
    R"(assigned\s+to\s+([^\n,，]+))", R"((?:^|\n)@([^\s,，]+))",
};

std::vector<Regex> compileAll(const std::array<std::string_view, 5>& patterns) {
  std::vector<Regex> compiled;
  for (auto pattern : patterns) {
    try {
      compiled.emplace_back(pattern, Regex::Options{.caseless = true});
    } catch (const platform::text::RegexError&) {
      // A pattern that does not compile is skipped.
    }
  }
  return compiled;
}

std::optional<std::string> firstValue(const std::vector<Regex>& patterns, std::string_view text) {
  for (const auto& pattern : patterns) {
    // Only the first match of each pattern counts, even when its value is blank.
    auto match = pattern.search(text);
    if (!match) continue;
    auto group = match->group(text, 1);
    if (!group) continue;
    std::string value = platform::text::trimWhitespace(*group);
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

} // namespace

std::optional<std::string> TaskMetadataParser::parseCreator(std::string_view text) {
  static const std::vector<Regex> patterns = compileAll(kCreatorPatterns);
  return firstValue(patterns, text);
}

std::optional<std::string> TaskMetadataParser::parseAssignee(std::string_view text) {
  static const std::vector<Regex> patterns = compileAll(kAssigneePatterns);
  return firstValue(patterns, text);
}

} // namespace vorantide::core
