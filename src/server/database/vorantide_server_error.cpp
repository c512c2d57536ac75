/*
 * Derives the log text and the HTTP status of a store refusal from its kind.
 */
#include "server/database/vorantide_server_error.h"

namespace vorantide::server {
namespace {

const char* prefix(VorantideServerError::Kind kind) {
  switch (kind) {
  case VorantideServerError::Kind::databaseError: return "Database error: ";
  case VorantideServerError::Kind::notFound: return "Not found: ";
  case VorantideServerError::Kind::conflict: return "Conflict: ";
  }
  return "";
}

} // namespace

// Members initialize in declaration order: description_ reads the member message_, as the
// parameter is already moved from, so it must stay declared after it.
VorantideServerError::VorantideServerError(Kind kind, std::string message)
    : kind_(kind), message_(std::move(message)), description_(prefix(kind) + message_) {}

int VorantideServerError::httpStatus() const {
  switch (kind_) {
  case Kind::databaseError: return 500;
  case Kind::notFound: return 404;
  case Kind::conflict: return 409;
  }
  return 500;
}

} // namespace vorantide::server
