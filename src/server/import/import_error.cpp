/*
 * Builds the two import errors, composing the what() text once in the shared constructor.
 */
#include "server/import/import_error.h"

#include <utility>

namespace vorantide::server {

ImportError::ImportError(Kind kind, std::string file, std::int64_t line, std::string reason, std::string path)
    : kind_(kind), file_(std::move(file)), line_(line), reason_(std::move(reason)), path_(std::move(path)) {
  switch (kind_) {
  case Kind::invalidLine:
    description_ = "Invalid event at " + file_ + ":" + std::to_string(line_) + " - " + reason_;
    break;
  case Kind::ledgerNotFound: description_ = "Ledger not found at " + path_; break;
  }
}

ImportError ImportError::invalidLine(std::string file, std::int64_t line, std::string reason) {
  return ImportError(Kind::invalidLine, std::move(file), line, std::move(reason), {});
}

ImportError ImportError::ledgerNotFound(std::string path) {
  // The unused fields are fixed, so two such errors compare equal exactly when their paths do.
  return ImportError(Kind::ledgerNotFound, {}, 0, {}, std::move(path));
}

} // namespace vorantide::server
