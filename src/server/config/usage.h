#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorantide::server {

// One environment variable the server reads, as its usage text describes it.
struct EnvironmentSetting {
  std::string_view name;
  std::string_view fallback; // the value taken when unset or empty, or "required"
  std::string_view meaning;
};

// Every variable the server reads, in the order the usage text lists them.
std::span<const EnvironmentSetting> environmentSettings();

// What `vorantide-server --help` prints: the command line and the environment table.
std::string usageText();

// What `vorantide-server --version` prints: the name and the version, one line.
std::string versionText();

// The command line: without arguments the server starts (nullopt). "--help" or "-h" alone prints
// the usage, "--version" alone the version, on standard output with exit status 0; anything else
// prints the usage on standard error and gives 2. The arguments themselves are never echoed: one may be a secret passed by mistake.
std::optional<int> answerCommandLine(int argc, const char* const* argv);

} // namespace vorantide::server
