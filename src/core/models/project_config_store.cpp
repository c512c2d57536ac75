#include "core/models/project_config_store.h"

#include "platform/fs/file_io.h"
#include "platform/json/codec.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace vorantide::core {

ProjectConfigStore::ProjectConfigStore(std::filesystem::path metadataDirectory)
    : metadataDirectory_(std::move(metadataDirectory)) {
  std::filesystem::create_directories(metadataDirectory_);
}

const std::vector<Project>& ProjectConfigStore::defaultProjects() {
  static const std::vector<Project> projects{
      {"vorantide", "Vorantide", {}, {"vorantide", "VT-", "Vorantide"}},
      {"alderwick", "Alderwick", {}, {"alderwick", "alder", "alder review"}},
      {"brambleton", "Brambleton", {}, {"Brambleton", "brambleton"}},
      {"cindervale-qa", "Cindervale Answers", {}, {"Cindervale Answers", "Answers"}},
      {"dovecrest", "Dovecrest Hub", {}, {"Dovecrest Hub", "dovecrest", "dove"}},
      Project::defaultProject(),
  };
  return projects;
}

std::vector<Project> ProjectConfigStore::load() const {
  auto file = filePath();
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) {
    save(defaultProjects());
    return defaultProjects();
  }
  std::string content = platform::fs::readWholeFile(file);
  // Every new task reads the list, and decoding it cost more than reading it. The list is a
  // function of the bytes alone, so the same bytes give the same list.
  {
    std::lock_guard guard(decoded_->mutex);
    if (!decoded_->content.empty() && decoded_->content == content) return decoded_->projects;
  }
  auto projects = platform::json::decode<std::vector<Project>>(content);
  bool hasDefault =
      std::any_of(projects.begin(), projects.end(), [](const Project& p) { return p.id == Project::defaultID; });
  if (!hasDefault) projects.push_back(Project::defaultProject());
  std::lock_guard guard(decoded_->mutex);
  decoded_->content = std::move(content);
  decoded_->projects = projects;
  return projects;
}

void ProjectConfigStore::save(const std::vector<Project>& projects) const {
  // Written atomically: a crash halfway through a plain write would leave a truncated list that
  // every later load refuses.
  platform::fs::writeFileAtomically(filePath(), platform::json::encode(projects, {.pretty = true, .sortedKeys = true}));
}

} // namespace vorantide::core
