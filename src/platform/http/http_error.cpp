/*
 * Stores the message by value, so what() points into the exception itself.
 */
#include "platform/http/http_error.h"

namespace vorantide::platform::http {

HttpError::HttpError(int status, std::string message) : status_(status), message_(std::move(message)) {}

} // namespace vorantide::platform::http
