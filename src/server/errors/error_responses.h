#pragma once

// The one place where an error that leaves a handler is turned into an answer and a log line.
// Every such error is logged once at level error, with its type and detail (errors/error_detail.h, database/sanitized_error_detail.h). A
// TransactionError whose body failed (and whose rollback did not) is looked through: its cause is
// answered and logged, so a task store's refusal reads as itself wherever it arose.
//
// Statuses come from two places. The routes raise their own refusals as HttpErrors before any
// store runs (400 for a body, a path id, a query value or a count out of range; 401 for the admin
// token), and the HTTP floor its own (400, 404, 405, 408, 413, 431); those pass through this table
// as "anything else". Every other status comes from this table:
//
//   error                                         answer                            log line
//   AuthError                                     401 {"error": "<message>"},        Unhandled request error
//                                                 no content type
//   VorantideServerError                          its status (500, 404, 409) with    Business logic error
//                                                 its message
//   StoreError::syncCursorExpired                 410 "sync_cursor_expired"          Unhandled request error,
//   DeviceAccessError::invitationCodesExhausted   500 with its text                  as the HTTP error answered
//   DatabaseDeadlineError                         left to the HTTP layer: 500 and    Unhandled request error
//                                                 empty, as a database failure
//   anything else                                 left to the HTTP layer: an         Unhandled request error
//                                                 HttpError with its status and
//                                                 message, the rest 500 and empty

#include "platform/http/http_error.h"
#include "platform/http/response.h"

#include <exception>
#include <optional>

namespace vorantide::server {

struct ErrorAnswer {
  // Answered with this whole response.
  std::optional<platform::http::Response> response;
  // Otherwise answered as this HTTP error; with neither, the error goes on unchanged.
  std::optional<platform::http::HttpError> httpError;
  // The log line's message and the error it describes.
  const char* logMessage = "Unhandled request error";
  std::exception_ptr logged;
};

// How `error` (not null) is answered and logged.
ErrorAnswer answerFor(const std::exception_ptr& error);

} // namespace vorantide::server
