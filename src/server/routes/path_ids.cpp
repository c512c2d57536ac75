#include "server/routes/path_ids.h"

#include "platform/http/http_error.h"
#include "platform/text/parsing.h"

#include <optional>
#include <vector>

namespace vorantide::server {
namespace {

using platform::http::HttpError;

std::vector<std::string_view> split(std::string_view path, bool keepEmpty) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string_view piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (keepEmpty || !piece.empty()) pieces.push_back(piece);
    if (slash == std::string_view::npos) return pieces;
    start = slash + 1;
  }
}

std::string decoded(std::string_view piece, const char* invalidEncoding) {
  std::optional<std::string> text = platform::text::percentDecode(piece);
  if (!text) throw HttpError(400, invalidEncoding);
  return std::move(*text);
}

// The piece after the first piece equal to `marker`, every piece counted, empty ones included.
std::string pieceAfter(std::string_view path, std::string_view marker, const char* missing,
                       const char* invalidEncoding) {
  std::vector<std::string_view> pieces = split(path, true);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i] != marker) continue;
    if (i + 1 == pieces.size()) break;
    return decoded(pieces[i + 1], invalidEncoding);
  }
  throw HttpError(400, missing);
}

} // namespace

std::string taskIDFromPath(std::string_view path) {
  return pieceAfter(path, "tasks", "Missing task ID", "Invalid URL encoding in task ID");
}

std::string linkedTaskIDFromPath(std::string_view path) {
  return pieceAfter(path, "links", "Missing linked task ID", "Invalid URL encoding in linked task ID");
}

std::string projectIDFromPath(std::string_view path) {
  std::vector<std::string_view> pieces = split(path, false);
  if (pieces.size() < 3 || pieces[1] != "projects") throw HttpError(400, "Invalid project path");
  return decoded(pieces[2], "Invalid URL encoding in project ID");
}

std::string userIDFromPath(std::string_view path) {
  std::vector<std::string_view> pieces = split(path, false);
  if (pieces.size() < 3 || pieces[1] != "users") throw HttpError(400, "Invalid user path");
  return decoded(pieces[2], "Invalid URL encoding in user ID");
}

std::string userIDFromMemberPath(std::string_view path) {
  std::vector<std::string_view> pieces = split(path, false);
  if (pieces.size() < 5 || pieces[1] != "projects" || pieces[3] != "members") {
    throw HttpError(400, "Invalid member path");
  }
  return decoded(pieces[4], "Invalid URL encoding in user ID");
}

} // namespace vorantide::server
