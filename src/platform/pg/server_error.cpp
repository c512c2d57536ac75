#include "platform/pg/server_error.h"

#include <utility>

namespace vorantide::platform::pg {
namespace {

// In data exceptions the server quotes the offending input after the first ": "
// (invalid input syntax for type uuid: "..."); that may be a parameter value, so it goes.
std::string withoutQuotedInput(const std::string& sqlState, std::string message) {
  if (sqlState.rfind("22", 0) != 0) return message;
  auto colon = message.find(": ");
  if (colon != std::string::npos) message.erase(colon);
  return message;
}

} // namespace

ServerError::ServerError(std::string sqlState, std::string severity, std::string message)
    : sqlState_(std::move(sqlState)), severity_(std::move(severity)),
      message_(withoutQuotedInput(sqlState_, std::move(message))) {
  text_ = severity_ + ": " + message_ + " (SQLSTATE " + sqlState_ + ")";
}

} // namespace vorantide::platform::pg
