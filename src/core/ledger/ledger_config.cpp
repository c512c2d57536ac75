#include "core/ledger/ledger_config.h"

#include "platform/fs/file_io.h"
#include "core/ledger/ledger_error.h"

#include <filesystem>
#include <system_error>

namespace vorantide::core {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConfigContent = "{\"version\":1}\n";

bool existsAt(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

} // namespace

std::string LedgerConfig::ledgerRootBeside(std::string_view path) {
  fs::path named = fs::absolute(fs::path(path.empty() ? std::string_view(".") : path)).lexically_normal();
  // lexically_normal keeps a trailing "/" as an empty last element; drop it so the parent is the
  // parent of the named directory itself.
  if (!named.has_filename() && named.has_parent_path() && named != named.root_path()) named = named.parent_path();
  fs::path root = named.parent_path() / "vorantide-data";
  return root.string();
}

LedgerConfig LedgerConfig::discover(std::string_view path) {
  std::string root = ledgerRootBeside(path);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) throw LedgerError::notFound("vorantide-data repository not found at " + root);
  std::string config = root + "/.vorantide/config.json";
  if (!existsAt(config)) throw LedgerError::invalidLedger("Missing .vorantide/config.json at " + config);
  return LedgerConfig{root};
}

LedgerConfig LedgerConfig::bootstrapSibling(std::string_view path) {
  LedgerConfig config{ledgerRootBeside(path)};
  for (const auto& dir : {config.eventsDir(), config.tasksDir(), config.artifactsDir(), config.metadataDir()}) {
    fs::create_directories(dir);
  }
  // Created exclusively: two tools bootstrapping at once must not clobber a config that one of
  // them, or a person, has already written.
  fs::path file = config.metadataDir() + "/config.json";
  if (!existsAt(file)) platform::fs::createFileExclusively(file, kConfigContent);
  return config;
}

} // namespace vorantide::core
