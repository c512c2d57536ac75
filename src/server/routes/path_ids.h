#pragma once

// Ids taken from the request's path, still percent-encoded as the path carried it. Each function
// percent-decodes its one piece ("+" stays "+", the bytes must be UTF-8) and returns it otherwise
// as sent, neither trimmed nor checked for form; the stores judge the ids. A path without the
// piece throws platform::http::HttpError with status 400 and the message given beside each
// function, as does a piece that does not decode.

#include "platform/http/request.h"

#include <string>

namespace vorantide::server {

// The task id of the task routes: the piece after the first piece "tasks" of the raw path, empty
// pieces counted, so empty when an empty piece follows it ("tasks//VT-1").
// "Missing task ID"; "Invalid URL encoding in task ID".
std::string taskIDFromPath(const platform::http::Request& request);

// The linked task id of the unlink route: the piece after the first piece "links", read the same
// way; for "tasks/links/links/x", the second "links".
// "Missing linked task ID"; "Invalid URL encoding in linked task ID".
std::string linkedTaskIDFromPath(const platform::http::Request& request);

// The ids below are the pieces the router matched to the route's ":name" pieces.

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
