#include "server/routes/path_ids.h"

#include "platform/http/http_error.h"
#include "platform/text/parsing.h"

#include <optional>

namespace vorantide::server {
namespace {

using platform::http::HttpError;

const platform::http::PathParameter& parameter(const platform::http::Request& request, std::string_view name,
                                               const char* missing) {
  for (const platform::http::PathParameter& p : request.pathParameters()) {
    if (p.name == name) return p;
  }
  throw HttpError(400, missing);
}

std::string decoded(std::string_view piece, const char* invalidEncoding) {
  std::optional<std::string> text = platform::text::percentDecode(piece);
  if (!text) throw HttpError(400, invalidEncoding);
  return std::move(*text);
}

// The task routes read their ids from the whole raw path, not from the pieces the router matched:
// the piece after the first piece equal to `marker`, every piece counted, empty ones included. So
// "tasks//VT-1" names the empty id, which is no task, rather than VT-1; and on the unlink route a
// task whose id reads "links" is followed by the linked id "links", whatever stands after it.
std::string pieceAfter(std::string_view path, std::string_view marker, const char* missing,
                       const char* invalidEncoding) {
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) break;
    if (path.substr(start, slash - start) == marker) {
      std::size_t next = slash + 1;
      std::size_t end = path.find('/', next);
      return decoded(path.substr(next, end == std::string_view::npos ? std::string_view::npos : end - next),
                     invalidEncoding);
    }
    start = slash + 1;
  }
  // The last piece is the marker, or no piece is: nothing follows it.
  throw HttpError(400, missing);
}

} // namespace

std::string taskIDFromPath(const platform::http::Request& request) {
  return pieceAfter(request.path(), "tasks", "Missing task ID", "Invalid URL encoding in task ID");
}

std::string linkedTaskIDFromPath(const platform::http::Request& request) {
  return pieceAfter(request.path(), "links", "Missing linked task ID", "Invalid URL encoding in linked task ID");
}

std::string projectIDFromPath(const platform::http::Request& request) {
  return decoded(parameter(request, "projectId", "Invalid project path").value, "Invalid URL encoding in project ID");
}

std::string userIDFromPath(const platform::http::Request& request) {
  return decoded(parameter(request, "userId", "Invalid user path").value, "Invalid URL encoding in user ID");
}

std::string userIDFromMemberPath(const platform::http::Request& request) {
  return decoded(parameter(request, "userId", "Invalid member path").value, "Invalid URL encoding in user ID");
}

} // namespace vorantide::server
