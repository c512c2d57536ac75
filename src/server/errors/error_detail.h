#pragma once

// How the server names and renders an error in its log lines ("error.type" and "error.detail"):
// one home for ErrorResponseMiddleware, the stores and the importer, so that a failure reads the
// same wherever it is logged.

#include <exception>
#include <string>

namespace vorantide::server {

// The one-line rendering of an error. A row-decoding error of the PostgreSQL client becomes
// seven items joined by blanks:
//   RowDecodingError code=<kind> columnName=<name> columnIndex=<n> targetType=<C++ type>
//   postgresType=<type> postgresFormat=<text|binary>
// and never shows the value. Any other error renders as its what().
std::string sanitizedErrorDetail(const std::exception& error);
// Anything thrown; a value that is no std::exception renders as "unknown error".
std::string sanitizedErrorDetail(const std::exception_ptr& error);

// The dynamic type's qualified name, with this server's own types under the module name
// ("VorantideServer.AuthError"); "unknown" for a throw that carries no type.
std::string errorTypeName(const std::exception_ptr& error);

} // namespace vorantide::server
