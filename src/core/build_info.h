#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vorantide::core {

// What the core library says about its build. The version comes from the text resource
// "VERSION" in the directory "Vorantide_VorantideCore.resources" beside the executable.
struct BuildInfo {
  BuildInfo() = delete;

  static constexpr std::string_view productName = "Vorantide";
  static constexpr std::string_view fallbackVersion = "0.0.0-dev";
  static constexpr std::string_view resourceDirectoryName = "Vorantide_VorantideCore.resources";

  // Read once per process; the fallback when the resource is missing, unreadable or blank.
  static const std::string& version();
  // "Vorantide <version>".
  static std::string displayVersion();

  // The trimmed VERSION resource of the resource directory inside `directory`, or the fallback.
  static std::string versionBeside(const std::filesystem::path& directory);
};

} // namespace vorantide::core
