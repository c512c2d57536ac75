/*
 * Composes the what() text once, at construction, for example commandFailed(timeout).
 */
#include "core/session/session_adapter_error.h"

namespace vorantide::core {

namespace {

const char* caseName(SessionAdapterError::Kind kind) {
  switch (kind) {
  case SessionAdapterError::Kind::sessionNotFound: return "sessionNotFound";
  case SessionAdapterError::Kind::commandFailed: return "commandFailed";
  case SessionAdapterError::Kind::connectionError: return "connectionError";
  }
  return "unknown";
}

} // namespace

// Members initialise in declaration order: text_ must stay declared after kind_ and detail_, and
// reads detail_ because the parameter is already moved from.
SessionAdapterError::SessionAdapterError(Kind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), text_(std::string(caseName(kind_)) + "(" + detail_ + ")") {}

} // namespace vorantide::core
