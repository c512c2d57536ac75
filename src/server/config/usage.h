#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorantide::server {

// What `vorantide-server --help` prints: the command line and the environment table.
std::string usageText();

// What `vorantide-server --version` prints: the name and the version, one line.
std::string versionText();

// The command line: without arguments the server starts (nullopt). "--help" or "-h" alone prints
// the usage, "--version" alone the version, on standard output with exit status 0. Anything else
// prints one line on standard error naming the argument refused (the first one not understood, or
// the one after "--help", "-h" or "--version") and pointing to --help, and gives 2.
std::optional<int> answerCommandLine(int argc, const char* const* argv);

} // namespace vorantide::server
