/*
 * Turns a caught error into log text: the pointer overload rethrows to recover the object, then
 * hands it to the reference overload, which picks the rendering by dynamic type.
 */
#include "server/database/sanitized_error_detail.h"

#include "platform/errors/describe_exception.h"
#include "platform/pg/row_decoding_error.h"

namespace vorantide::server {

std::string sanitizedErrorDetail(const std::exception& error) {
  using platform::pg::RowDecodingError;
  // The message is built from chosen fields, not from what(), so the text never depends on what
  // the client puts there.
  if (const auto* decoding = dynamic_cast<const RowDecodingError*>(&error)) {
    std::string out(RowDecodingError::typeName);
    out += " code=";
    out += RowDecodingError::kindName(decoding->kind());
    out += " columnName=" + decoding->columnName();
    out += " columnIndex=" + std::to_string(decoding->columnIndex());
    out += " targetType=" + decoding->targetType();
    out += " postgresType=" + decoding->postgresType();
    out += " postgresFormat=";
    out += RowDecodingError::formatName(decoding->postgresFormat());
    return out;
  }
  return error.what();
}

std::string sanitizedErrorDetail(const std::exception_ptr& error) {
  // Rethrowing a null pointer is undefined behaviour, so null is answered first.
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return sanitizedErrorDetail(e);
  } catch (...) {}
  return platform::errors::describeException(error);
}

} // namespace vorantide::server
