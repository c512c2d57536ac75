/*
 * Answers questions about one parsed request by slicing its stored target and scanning its stored
 * fields in order, the first match winning. The views taken from those strings must not outlive
 * the request, while query values and the bearer token are returned as copies.
 */
#include "platform/http/request.h"

#include "platform/http/http_error.h"
#include "platform/text/parsing.h"

namespace vorantide::platform::http {

Request::Request(std::string method, std::string target, std::vector<Header> headers, std::string body,
                 bool bodyTooLarge)
    : method_(std::move(method)), target_(std::move(target)), headers_(std::move(headers)), body_(std::move(body)),
      bodyTooLarge_(bodyTooLarge) {}

std::string_view Request::path() const {
  std::string_view target = target_;
  // Without a "?", find gives npos and substr keeps the whole target. For "?a=1" nothing stands
  // before the mark, so the fallback applies.
  std::string_view path = target.substr(0, target.find('?'));
  return path.empty() ? std::string_view("/") : path;
}

std::string_view Request::rawQuery() const {
  std::string_view target = target_;
  std::size_t mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

std::optional<std::string_view> Request::pathParameter(std::string_view name) const {
  for (const PathParameter& parameter : pathParameters_) {
    if (parameter.name == name) return std::string_view(parameter.value);
  }
  return std::nullopt;
}

std::optional<std::string> Request::query(std::string_view key) const {
  std::string_view rest = rawQuery();
  // A fragment is never part of a request target, but a client may still send one.
  rest = rest.substr(0, rest.find('#'));
  // For "a=1&&b%20c=x%2By" and key "b c", the first pair differs, the empty one is skipped, and
  // the last key decodes to a match, giving "x+y".
  while (true) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (!pair.empty()) {
      std::size_t eq = pair.find('=');
      std::string_view rawKey = pair.substr(0, eq);
      std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      std::optional<std::string> decodedKey = text::percentDecode(rawKey);
      // A key that does not decode is compared as sent, so a malformed escape neither ends the
      // search nor hides later pairs.
      if ((decodedKey ? std::string_view(*decodedKey) : rawKey) == key) {
        std::optional<std::string> value = text::percentDecode(rawValue);
        if (!value) return std::string(rawValue);
        return std::move(*value);
      }
    }
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const Header& h : headers_) {
    if (equalsIgnoringCase(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::optional<std::string> Request::bearerToken() const {
  constexpr std::string_view kPrefix = "Bearer ";
  std::optional<std::string_view> value = header("Authorization");
  // substr stops at the end of the value, so one shorter than the prefix compares unequal rather
  // than throwing.
  if (!value || value->substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  return std::string(value->substr(kPrefix.size()));
}

const std::string& Request::body() const {
  if (bodyTooLarge_) throw HttpError(413, "Payload Too Large");
  return body_;
}

} // namespace vorantide::platform::http
