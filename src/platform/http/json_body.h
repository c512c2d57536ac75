#pragma once

// Request decoding and response encoding through platform/json. Include from route sources only:
// it pulls in Boost.JSON.

#include "platform/http/http_error.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/json/codec.h"

#include <optional>
#include <string>

namespace vorantide::platform::http {

// The body decoded into T: 413 (from Request::body) when it was too large, 400 with the decoding
// error's message when it does not decode. Keys T does not declare are ignored, whatever they hold.
template <class T>
T decodeBody(const Request& request) {
  const std::string& body = request.body();
  try {
    return json::decode<T>(body);
  } catch (const json::DecodingError& error) {
    throw HttpError(400, error.message());
  }
}

// The value as a JSON body ("application/json; charset=utf-8") with the given status.
template <class T>
Response jsonResponse(const T& value, int status = 200) {
  return Response::json(json::encode(value), status);
}

} // namespace vorantide::platform::http
