#pragma once

#include "platform/json/codec_fwd.h"

#include <string>
#include <string_view>
#include <vector>

namespace vorantide::core {

// A local project: tasks carry its id as plain text.
struct Project {
  // The catch-all project.
  static constexpr std::string_view defaultID = "default";
  // The project of a task_created event that names none; older ledgers predate projects.
  static constexpr std::string_view legacyTaskProjectID = "vorantide";
  // id "default", name "未分类", no path prefixes, no keywords.
  static Project defaultProject();

  std::string id;
  std::string name;
  std::vector<std::string> pathPrefixes;
  std::vector<std::string> keywords;

  static Project decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;

  friend bool operator==(const Project&, const Project&) = default;
};

} // namespace vorantide::core
