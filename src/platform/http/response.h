#pragma once

#include "platform/http/header.h"

#include <string>
#include <string_view>
#include <vector>

namespace vorantide::platform::http {

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

// A response as a handler returns it. The server adds "Content-Length", "Date", "Server" and,
// when it closes the connection, "Connection: close"; handlers set only their own fields.
struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;

  // A body with the JSON content type.
  static Response json(std::string body, int status = 200);
  // Status only, empty body, no fields of its own.
  static Response empty(int status);

  void setHeader(std::string name, std::string value);
  const std::string* header(std::string_view name) const;
};

// "OK", "Not Found", ...; "Unknown" for a code without a phrase of its own.
std::string_view reasonPhrase(int status);

} // namespace vorantide::platform::http
