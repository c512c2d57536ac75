#pragma once

// How a failure of the database's work is rendered in a log line ("error.detail"), never showing
// a value read from a row: one home for the stores, the importer and ErrorResponseMiddleware, so
// that a failure reads the same wherever it is logged. Its type's name is errors/error_detail.h's.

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

} // namespace vorantide::server
