/*
 * Turns libpq's error texts and result fields into a single-line message and a throwable
 * ServerError.
 */
#include "platform/pg/libpq_text.h"

#include "platform/pg/server_error.h"

#include <libpq-fe.h>

#include <exception>

namespace vorantide::platform::pg::detail {

std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pendingBlank = false;
  for (char c : text) {
    // A line break and the indentation of the line after it become one blank.
    if (c == '\n' || c == '\r' || c == '\t' || (c == ' ' && pendingBlank)) {
      pendingBlank = true;
      continue;
    }
    // The blank is written only once another character follows, so breaks at either end vanish:
    // "\na\n  b\n" becomes "a b". Spaces within a line stay as they are.
    if (pendingBlank && !out.empty() && out.back() != ' ') out += ' ';
    pendingBlank = false;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::exception_ptr serverErrorOf(const pg_result* result) {
  const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  if (!code) return nullptr;
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  // The untranslated severity is preferred because the plain field follows the server's message
  // language; it serves only when the other is absent.
  if (!severity) severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
  const char* message = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  return std::make_exception_ptr(ServerError(code, severity ? severity : "ERROR", oneLine(message ? message : "")));
}

} // namespace vorantide::platform::pg::detail
