/*
 * An exception_ptr cannot be inspected directly, so each function rethrows it into its own handler
 * and reads the type or message there.
 */
#include "platform/errors/describe_exception.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace vorantide::platform::errors {
namespace {

std::string demangledTypeName(const std::type_info& type) {
  int status = 0;
  // The demangler allocates with malloc, hence std::free; if it fails, the mangled name is
  // returned instead.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

} // namespace

std::string exceptionTypeName(const std::exception_ptr& error) {
  if (!error) return "unknown";
  // The thrown object's own type, whatever it is (a non-standard throw included).
  const std::type_info* type = nullptr;
  try {
    std::rethrow_exception(error);
  } catch (...) {
    // Must be asked inside the handler, while the exception is current; the type_info itself
    // outlives it.
    type = abi::__cxa_current_exception_type();
  }
  return type ? demangledTypeName(*type) : "unknown";
}

std::string describeException(const std::exception_ptr& error) {
  if (!error) return "no error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

} // namespace vorantide::platform::errors
