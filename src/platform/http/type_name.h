#pragma once

#include <exception>
#include <string>
#include <typeinfo>

namespace vorantide::platform::http {

// The readable (demangled) name of a type, "vorantide::platform::http::HttpError" say.
std::string demangledTypeName(const std::type_info& type);

// The dynamic type of the exception held by `error`; "unknown" for one that carries no type.
std::string exceptionTypeName(const std::exception_ptr& error);

} // namespace vorantide::platform::http
