#include "server/errors/error_detail.h"

#include "platform/errors/describe_exception.h"
#include "platform/pg/row_decoding_error.h"

namespace vorantide::server {

std::string sanitizedErrorDetail(const std::exception& error) {
  using platform::pg::RowDecodingError;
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
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return sanitizedErrorDetail(e);
  } catch (...) {}
  return platform::errors::describeException(error);
}

std::string errorTypeName(const std::exception_ptr& error) {
  std::string name = platform::errors::exceptionTypeName(error);
  constexpr std::string_view kOwn = "vorantide::server::";
  if (name.compare(0, kOwn.size(), kOwn) != 0) return name;
  std::string out = "VorantideServer.";
  std::string_view rest = std::string_view(name).substr(kOwn.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest.compare(i, 2, "::") == 0) {
      out += '.';
      ++i;
    } else {
      out += rest[i];
    }
  }
  return out;
}

} // namespace vorantide::server
