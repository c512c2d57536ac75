#pragma once

// Ids taken from a request's raw path (before any "?", still percent-encoded), never from the
// router's ":name" parameters: the router only selects the route. Each function percent-decodes
// its one piece ("+" stays "+", the bytes must be UTF-8) and returns it otherwise as sent, neither
// trimmed nor checked for form; the stores judge the ids. A path that does not hold the id throws
// platform::http::HttpError with status 400 and the message given beside each function.

#include <string>
#include <string_view>

namespace vorantide::server {

// The piece after the first "tasks" piece (pieces split at every "/", empty ones kept).
// "Missing task ID" when there is no "tasks" piece or nothing after it;
// "Invalid URL encoding in task ID" when the piece does not decode.
std::string taskIDFromPath(std::string_view path);

// The piece after the first "links" piece, split as for taskIDFromPath.
// "Missing linked task ID"; "Invalid URL encoding in linked task ID".
std::string linkedTaskIDFromPath(std::string_view path);

// The third of the non-empty pieces when the second is "projects"; later pieces are ignored, so
// the member paths give their project id too. "Invalid project path";
// "Invalid URL encoding in project ID".
std::string projectIDFromPath(std::string_view path);

// The third of the non-empty pieces when the second is "users".
// "Invalid user path"; "Invalid URL encoding in user ID".
std::string userIDFromPath(std::string_view path);

// The fifth of the non-empty pieces when the second is "projects" and the fourth "members".
// "Invalid member path"; "Invalid URL encoding in user ID".
std::string userIDFromMemberPath(std::string_view path);

} // namespace vorantide::server
