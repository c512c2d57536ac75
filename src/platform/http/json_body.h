#pragma once

// Request decoding and response encoding through platform/json. Include from route sources only:
// it pulls in Boost.JSON.

#include "platform/http/http_error.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/json/codec.h"
#include "platform/json/nul_text.h"

#include <optional>
#include <string>

namespace vorantide::platform::http {

// The body decoded into T: 413 (from Request::body) when it was too large, 400 with the decoding
// error's message when it does not decode, then 400 when a member holds text with U+0000, which
// PostgreSQL can store neither as text nor in jsonb: refused here, no statement is ever tried.
template <class T>
T decodeBody(const Request& request) {
  const std::string& body = request.body();
  try {
    T decoded = json::decode<T>(body);
    // JSON can only carry U+0000 escaped: a body without the escape, nearly every one, is not
    // parsed a second time to look for it.
    if (body.find("\\u0000") != std::string::npos) {
      if (std::optional<std::string> key = json::memberHoldingNul(json::parseJSON(body))) {
        throw HttpError(400, "Text for `" + *key + "` key holds U+0000, which cannot be stored.");
      }
    }
    return decoded;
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
