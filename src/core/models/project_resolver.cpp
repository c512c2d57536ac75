/*
 * Picks a project id in two separate passes over the list, first by keyword in the joined text,
 * then by path. A keyword hit on the last project therefore beats a path hit on the first.
 * Comparisons run on lower-cased copies, but the id returned keeps its stored spelling.
 */
#include "core/models/project_resolver.h"

#include "platform/text/unicode.h"

namespace vorantide::core {

using platform::text::lowercased;

std::string ProjectResolver::resolve(const std::optional<std::string>& explicitProjectID, std::string_view currentPath,
                                     std::string_view title, std::string_view body, std::string_view source) const {
  if (explicitProjectID && !explicitProjectID->empty()) return *explicitProjectID;
  if (projects_.empty()) return std::string(Project::defaultID);

  std::string text;
  text.append(title).append("\n").append(body).append("\n").append(source);
  text = lowercased(text);
  for (const auto& project : projects_) {
    if (project.id == Project::defaultID) continue;
    for (const auto& keyword : project.keywords) {
      // A plain substring search without word boundaries: the keyword "dove" also hits "dovetail".
      // Empty keywords are skipped because find() succeeds on an empty string, which would match
      // every task.
      if (!keyword.empty() && text.find(lowercased(keyword)) != std::string::npos) return project.id;
    }
  }

  std::string path = lowercased(currentPath);
  std::vector<std::string_view> pieces;
  // Splits at "/" and drops empty pieces, so "/src//app" gives "src" and "app". The pieces are
  // views into `path`, which must stay unchanged while they are in use.
  for (std::size_t begin = 0; begin <= path.size();) {
    std::size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    if (end > begin) pieces.push_back(std::string_view(path).substr(begin, end - begin));
    begin = end + 1;
  }
  for (const auto& project : projects_) {
    if (project.id == Project::defaultID) continue;
    for (const auto& prefix : project.pathPrefixes) {
      if (path.starts_with(lowercased(prefix))) return project.id;
    }
    std::string id = lowercased(project.id);
    for (auto piece : pieces) {
      if (piece == id) return project.id;
    }
  }
  return std::string(Project::defaultID);
}

} // namespace vorantide::core
