/*
 * Lets request text through unchanged unless it holds U+0000, which throws a 400; the overloads
 * apply one check to a single text, an optional one and a list.
 */
#include "server/routes/stored_text.h"

#include "platform/http/http_error.h"

#include <utility>

namespace vorantide::server {
namespace {

void refuseNul(std::string_view key, std::string_view text) {
  // The search covers the view's whole length, so a NUL in the middle is found and does not end
  // the text early.
  if (text.find('\0') == std::string_view::npos) return;
  throw platform::http::HttpError(400, "Text for `" + std::string(key) + "` key holds U+0000, which cannot be stored.");
}

} // namespace

std::string storedText(std::string_view key, std::string value) {
  refuseNul(key, value);
  return value;
}

std::optional<std::string> storedText(std::string_view key, std::optional<std::string> value) {
  if (value) refuseNul(key, *value);
  return value;
}

std::vector<std::string> storedText(std::string_view key, std::vector<std::string> values) {
  for (const std::string& value : values) refuseNul(key, value);
  return values;
}

} // namespace vorantide::server
