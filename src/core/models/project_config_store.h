#pragma once

#include "core/models/project.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vorantide::core {

// The project list file "projects.json" in a ledger's metadata directory: a JSON array of
// projects, written pretty with sorted keys.
class ProjectConfigStore {
public:
  // Creates the directory with its parents. Throws std::filesystem::filesystem_error.
  explicit ProjectConfigStore(std::filesystem::path metadataDirectory);

  // The built-in list: vorantide, alderwick, brambleton, cindervale-qa, dovecrest, default.
  static const std::vector<Project>& defaultProjects();

  const std::filesystem::path& metadataDirectory() const { return metadataDirectory_; }
  std::filesystem::path filePath() const { return metadataDirectory_ / "projects.json"; }

  // Reads the file anew on every call (a content read before is not decoded again). Without a
  // file, writes the built-in list and returns it.
  // A list without a "default" row gets Project::defaultProject() appended (the file is not
  // rewritten). Throws the read or decoding error and leaves a bad file alone.
  std::vector<Project> load() const;

  // Replaces the file's content with the list, unchanged.
  void save(const std::vector<Project>& projects) const;

private:
  // The last content decoded and the list load() made of it; shared by copies of the store.
  struct Decoded {
    std::mutex mutex;
    std::string content;
    std::vector<Project> projects;
  };

  std::filesystem::path metadataDirectory_;
  std::shared_ptr<Decoded> decoded_ = std::make_shared<Decoded>();
};

} // namespace vorantide::core
