/*
 * Finds an id among the path parameters the router left on the request, percent-decodes it and
 * answers a missing or malformed one with a 400. The public functions share one lookup and one
 * decoder and pass down the wording of their own route's errors. The two task ids also go through
 * a check for a preceding empty piece, which sits between lookup and decoding.
 */
#include "server/routes/path_ids.h"

#include "platform/http/http_error.h"
#include "platform/text/parsing.h"

#include <optional>

namespace vorantide::server {
namespace {

using platform::http::HttpError;

// The first parameter of that name wins. The result refers into the request's own list instead of
// copying, so use it while the request lives.
const platform::http::PathParameter& parameter(const platform::http::Request& request, std::string_view name,
                                               const char* missing) {
  for (const platform::http::PathParameter& p : request.pathParameters()) {
    if (p.name == name) return p;
  }
  throw HttpError(400, missing);
}

std::string decoded(std::string_view piece, const char* invalidEncoding) {
  // "VT%2D1" becomes "VT-1"; text that does not decode comes back as none, not as a partial
  // result.
  std::optional<std::string> text = platform::text::percentDecode(piece);
  if (!text) throw HttpError(400, invalidEncoding);
  return std::move(*text);
}

// A task's id is the piece right after "tasks" or "links", empty ones counted: a path is read as
// written, so "tasks//VT-1" names the empty id, which is no task, rather than VT-1.
std::string taskPiece(const platform::http::Request& request, std::string_view name, const char* missing,
                      const char* invalidEncoding) {
  const platform::http::PathParameter& p = parameter(request, name, missing);
  // Tested before decoding: with the flag set the value is never looked at, so a bad escape in it
  // raises no 400 and the caller gets the empty id.
  if (p.afterEmptyPiece) return {};
  return decoded(p.value, invalidEncoding);
}

} // namespace

std::string taskIDFromPath(const platform::http::Request& request) {
  return taskPiece(request, "id", "Missing task ID", "Invalid URL encoding in task ID");
}

std::string linkedTaskIDFromPath(const platform::http::Request& request) {
  return taskPiece(request, "linkedID", "Missing linked task ID", "Invalid URL encoding in linked task ID");
}

std::string projectIDFromPath(const platform::http::Request& request) {
  return decoded(parameter(request, "projectId", "Invalid project path").value, "Invalid URL encoding in project ID");
}

std::string userIDFromPath(const platform::http::Request& request) {
  return decoded(parameter(request, "userId", "Invalid user path").value, "Invalid URL encoding in user ID");
}

// Reads the same parameter as userIDFromPath; just the message for a missing piece differs.
std::string userIDFromMemberPath(const platform::http::Request& request) {
  return decoded(parameter(request, "userId", "Invalid member path").value, "Invalid URL encoding in user ID");
}

} // namespace vorantide::server
