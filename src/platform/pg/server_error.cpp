#include "platform/pg/server_error.h"

#include <utility>

namespace vorantide::platform::pg {
namespace {

// In data exceptions the server quotes the offending input, mostly after the first ": "
// (invalid input syntax for type uuid: "..."), sometimes in double quotes in the middle
// (value "..." is out of range for type integer); that may be a parameter value, so it goes.
std::string withoutQuotedInput(const std::string& sqlState, std::string message) {
  if (sqlState.rfind("22", 0) != 0) return message;
  auto colon = message.find(": ");
  if (colon != std::string::npos) message.erase(colon);
  std::string out;
  out.reserve(message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto close = message[i] == '"' ? message.find('"', i + 1) : std::string::npos;
    if (close == std::string::npos) {
      out += message[i];
      continue;
    }
    out += "\"...\"";
    i = close;
  }
  return out;
}

} // namespace

ServerError::ServerError(std::string sqlState, std::string severity, std::string message)
    : sqlState_(std::move(sqlState)), severity_(std::move(severity)),
      message_(withoutQuotedInput(sqlState_, std::move(message))) {
  text_ = severity_ + ": " + message_ + " (SQLSTATE " + sqlState_ + ")";
}

} // namespace vorantide::platform::pg
