/*
 * Builds the responses that handlers return and finds their header fields by name, ignoring case.
 * The factories start from a fresh response, while setHeader replaces the first field of that name
 * or appends one, so it never adds a duplicate. Status codes turn into phrases through a fixed
 * switch.
 */
#include "platform/http/response.h"

namespace vorantide::platform::http {

Response Response::json(std::string body, int status) {
  Response response;
  response.status = status;
  response.headers.push_back({"Content-Type", std::string(kJSONContentType)});
  response.body = std::move(body);
  return response;
}

Response Response::empty(int status) {
  Response response;
  response.status = status;
  return response;
}

// The field keeps its place and the spelling of its name: after json(), setting "content-type"
// changes the value under the existing "Content-Type".
void Response::setHeader(std::string name, std::string value) {
  for (Header& h : headers) {
    if (equalsIgnoringCase(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
}

// The pointer leads into this response's own vector, so changing headers can leave it dangling.
const std::string* Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (equalsIgnoringCase(h.name, name)) return &h.value;
  }
  return nullptr;
}

// The views refer to string literals, so callers may keep them for as long as they like.
std::string_view reasonPhrase(int status) {
  switch (status) {
  case 100: return "Continue";
  case 101: return "Switching Protocols";
  case 200: return "OK";
  case 201: return "Created";
  case 202: return "Accepted";
  case 204: return "No Content";
  case 301: return "Moved Permanently";
  case 302: return "Found";
  case 304: return "Not Modified";
  case 400: return "Bad Request";
  case 401: return "Unauthorized";
  case 403: return "Forbidden";
  case 404: return "Not Found";
  case 405: return "Method Not Allowed";
  case 408: return "Request Timeout";
  case 409: return "Conflict";
  case 410: return "Gone";
  case 411: return "Length Required";
  case 413: return "Payload Too Large";
  case 414: return "URI Too Long";
  case 415: return "Unsupported Media Type";
  case 417: return "Expectation Failed";
  case 422: return "Unprocessable Entity";
  case 429: return "Too Many Requests";
  case 431: return "Request Header Fields Too Large";
  case 500: return "Internal Server Error";
  case 501: return "Not Implemented";
  case 502: return "Bad Gateway";
  case 503: return "Service Unavailable";
  case 504: return "Gateway Timeout";
  case 505: return "HTTP Version Not Supported";
  default: return "Unknown";
  }
}

} // namespace vorantide::platform::http
