#pragma once

// The one-line rendering of an error for log lines, shared by the error logger and the stores.
//
// A row-decoding error of the PostgreSQL client becomes seven items joined by blanks:
//   RowDecodingError code=<kind> columnName=<name> columnIndex=<n> targetType=<C++ type>
//   postgresType=<type> postgresFormat=<text|binary>
// and never shows the value. Any other error renders as its what().

#include <exception>
#include <string>

namespace vorantide::server {

std::string sanitizedErrorDetail(const std::exception& error);
// Anything thrown; a value that is no std::exception renders as "unknown error".
std::string sanitizedErrorDetail(const std::exception_ptr& error);

} // namespace vorantide::server
