#pragma once

#include "platform/log/logger.h"

#include <string>
#include <utility>

namespace vorantide::platform::http {

// What the server hands every handler and middleware beside the request: the request's id
// (32 lower-case hexadecimal characters) and a logger that carries it on every line.
class Context {
public:
  Context(std::string requestId, log::Logger logger) : requestId_(std::move(requestId)), logger_(std::move(logger)) {}

  const std::string& requestId() const { return requestId_; }
  const log::Logger& logger() const { return logger_; }

private:
  std::string requestId_;
  log::Logger logger_;
};

// Metadata keys under which request lines name the request.
inline constexpr const char* kRequestIdKey = "request.id";
inline constexpr const char* kRequestMethodKey = "request.method";
inline constexpr const char* kRequestPathKey = "request.path";

// A fresh request id: 32 lower-case hexadecimal characters.
std::string makeRequestId();

} // namespace vorantide::platform::http
