#pragma once

#include "core/models/project.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorantide::core {

// Chooses a new task's project from the list, earlier projects winning.
class ProjectResolver {
public:
  explicit ProjectResolver(std::vector<Project> projects) : projects_(std::move(projects)) {}

  const std::vector<Project>& projects() const { return projects_; }

  // In this order: a non-empty explicit id as given; "default" for an empty list; the first
  // project with a keyword in "<title>\n<body>\n<source>"; the first project with a path prefix
  // of `currentPath` or a path component equal to its id; "default". Comparisons ignore letter
  // case; the project "default" is never chosen by keyword or path. Never fails.
  std::string resolve(const std::optional<std::string>& explicitProjectID, std::string_view currentPath,
                      std::string_view title, std::string_view body, std::string_view source) const;

private:
  std::vector<Project> projects_;
};

} // namespace vorantide::core
