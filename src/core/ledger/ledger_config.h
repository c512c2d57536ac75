#pragma once

#include <string>
#include <string_view>

namespace vorantide::core {

// Where a ledger lives: the directory "vorantide-data" beside the project directory a local tool
// works in. The derived paths are the root text with a fixed suffix, nothing normalised.
struct LedgerConfig {
  std::string ledgerRoot; // absolute, without a trailing "/"

  std::string tasksDir() const { return ledgerRoot + "/tasks/bugs"; }
  std::string eventsDir() const { return ledgerRoot + "/events"; }
  std::string artifactsDir() const { return ledgerRoot + "/artifacts"; }
  std::string metadataDir() const { return ledgerRoot + "/.vorantide"; }

  // The existing ledger beside `path` (an empty path counts as "."). Throws LedgerError::notFound
  // when the root is not a directory, LedgerError::invalidLedger when it lacks
  // ".vorantide/config.json". Creates nothing.
  static LedgerConfig discover(std::string_view path);

  // Creates the ledger tree where discover would look (an existing tree is fine, and an existing
  // config.json is left as it is). Throws std::filesystem::filesystem_error.
  static LedgerConfig bootstrapSibling(std::string_view path);

  // The root that both look at: the sibling "vorantide-data" of the named directory or file.
  static std::string ledgerRootBeside(std::string_view path);

  friend bool operator==(const LedgerConfig&, const LedgerConfig&) = default;
};

} // namespace vorantide::core
