#pragma once

// Ids taken from the pieces the router matched to a route's ":name" pieces, still percent-encoded
// as the path carried them. Each function percent-decodes its one piece ("+" stays "+", the bytes
// must be UTF-8) and returns it otherwise as sent, neither trimmed nor checked for form; the
// stores judge the ids. A route without the piece throws platform::http::HttpError with status
// 400 and the message given beside each function, as does a piece that does not decode.

#include "platform/http/request.h"

#include <string>

namespace vorantide::server {

// The ":id" piece of the task routes; empty when an empty piece stands before it ("tasks//VT-1").
// "Missing task ID"; "Invalid URL encoding in task ID".
std::string taskIDFromPath(const platform::http::Request& request);

// The ":linkedID" piece of the unlink route; empty when an empty piece stands before it.
// "Missing linked task ID"; "Invalid URL encoding in linked task ID".
std::string linkedTaskIDFromPath(const platform::http::Request& request);

// The ":projectId" piece of the project routes and the member routes.
// "Invalid project path"; "Invalid URL encoding in project ID".
std::string projectIDFromPath(const platform::http::Request& request);

// The ":userId" piece of the user route.
// "Invalid user path"; "Invalid URL encoding in user ID".
std::string userIDFromPath(const platform::http::Request& request);

// The ":userId" piece of the member route.
// "Invalid member path"; "Invalid URL encoding in user ID".
std::string userIDFromMemberPath(const platform::http::Request& request);

} // namespace vorantide::server
