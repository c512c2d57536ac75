#pragma once

// How a caught exception is named and described in log lines and error texts, whatever was
// thrown: an error logged by the HTTP server, the cause inside a database transaction's error.

#include <exception>
#include <string>

namespace vorantide::platform::errors {

// The readable (demangled) name of the thrown object's dynamic type,
// "vorantide::platform::http::HttpError" say, a non-standard throw included; "unknown" for a null
// pointer or a throw that carries no type.
std::string exceptionTypeName(const std::exception_ptr& error);

// what() of a std::exception, as it stands; "unknown error" for any other thrown value and
// "no error" for a null pointer.
std::string describeException(const std::exception_ptr& error);

} // namespace vorantide::platform::errors
