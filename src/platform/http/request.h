#pragma once

#include "platform/http/header.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorantide::platform::http {

// One ":name" piece of a route's pattern and the raw path piece it matched, still percent-encoded.
struct PathParameter {
  std::string name;
  std::string value;
  friend bool operator==(const PathParameter&, const PathParameter&) = default;
};

// One parsed request. The target is kept exactly as it arrived: routes match the raw,
// still percent-encoded path, and handlers decode their own ids.
class Request {
public:
  Request() = default;
  Request(std::string method, std::string target, std::vector<Header> headers = {}, std::string body = {},
          bool bodyTooLarge = false);

  const std::string& method() const { return method_; }
  // The request target as received: path and query.
  const std::string& target() const { return target_; }
  // The part of the target before any "?", still percent-encoded; "/" when it is empty.
  std::string_view path() const;
  // The part after the first "?" (without it); empty when there is none.
  std::string_view rawQuery() const;

  // The path piece matched by the route's ":name" piece, undecoded; none when the route has no
  // such piece or no route has been matched yet. The router sets them before running the
  // middleware chain.
  std::optional<std::string_view> pathParameter(std::string_view name) const;
  const std::vector<PathParameter>& pathParameters() const { return pathParameters_; }
  void setPathParameters(std::vector<PathParameter> parameters) { pathParameters_ = std::move(parameters); }

  // The first value given for `key` (keys compared after percent-decoding), percent-decoded with
  // "+" kept as "+". A key without "=" or with nothing after it has the empty value. None when the
  // key is absent. A value that does not percent-decode is returned as sent; "%00" gives NUL.
  std::optional<std::string> query(std::string_view key) const;

  const std::vector<Header>& headers() const { return headers_; }
  // The first field with this name, compared without regard to letter case.
  std::optional<std::string_view> header(std::string_view name) const;

  // The "Authorization" value after exactly "Bearer " (case-sensitive, one blank), not trimmed and
  // possibly empty; none when the header is missing or starts otherwise.
  std::optional<std::string> bearerToken() const;

  // The body. Throws HttpError 413 when the client sent more than the server's body limit, so a
  // handler that refuses the request earlier (authentication) answers without ever reading it.
  const std::string& body() const;
  bool bodyTooLarge() const { return bodyTooLarge_; }

  int versionMajor() const { return versionMajor_; }
  int versionMinor() const { return versionMinor_; }
  void setVersion(int major, int minor) {
    versionMajor_ = major;
    versionMinor_ = minor;
  }

private:
  std::string method_;
  std::string target_;
  std::vector<Header> headers_;
  std::vector<PathParameter> pathParameters_;
  std::string body_;
  bool bodyTooLarge_ = false;
  int versionMajor_ = 1;
  int versionMinor_ = 1;
};

} // namespace vorantide::platform::http
