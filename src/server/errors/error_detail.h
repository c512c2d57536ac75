#pragma once

// How the server names an error in its log lines ("error.type"); the line's "error.detail" is
// sanitizedErrorDetail (server/database/sanitized_error_detail.h), which never shows a row's value.

#include <exception>
#include <string>

namespace vorantide::server {

// The dynamic type's qualified name, with this server's own types under the module name
// ("VorantideServer.AuthError"); "unknown" for a throw that carries no type.
std::string errorTypeName(const std::exception_ptr& error);

} // namespace vorantide::server
