#pragma once

// A throwaway home directory for settings tests, with helpers to plant and inspect files.

#include "client/environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace vorantide::testing {

class SettingsHome : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorantide-home-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  const std::string& home() const { return home_; }
  client::Environment env() const { return {{"HOME", home_}}; }
  std::string settingsDir() const { return home_ + "/.vorantide"; }
  std::string settingsPath() const { return settingsDir() + "/settings.json"; }
  std::string lockPath() const { return settingsDir() + "/settings.advisory.lock"; }

  // Writes a file below the home directory, creating its directories.
  std::string plant(const std::string& relative, const std::string& contents) const {
    std::filesystem::path path = std::filesystem::path(home_) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
    return path.string();
  }
  void plantSettings(const std::string& contents) const { plant(".vorantide/settings.json", contents); }

  // The file's bytes, none when it cannot be read as a file.
  static std::optional<std::string> slurp(const std::string& path) {
    if (!std::filesystem::is_regular_file(path)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::optional<std::string> settingsText() const { return slurp(settingsPath()); }

  static unsigned mode(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
  }

private:
  std::string home_;
};

} // namespace vorantide::testing
