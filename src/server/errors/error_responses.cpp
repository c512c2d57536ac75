#include "server/errors/error_responses.h"

#include "platform/pg/transaction_error.h"
#include "server/auth/auth_error.h"
#include "server/database/database_deadline.h"
#include "server/database/device_access_error.h"
#include "server/database/store_error.h"
#include "server/database/vorantide_server_error.h"

#include <string>

namespace vorantide::server {
namespace {

using platform::http::HttpError;
using platform::http::Response;

// A refusal of a store that a client is told about as an HTTP error of its own; it is logged as
// that HTTP error, as a handler's own refusal is.
std::optional<HttpError> storeRefusal(const std::exception& error) {
  if (const auto* store = dynamic_cast<const StoreError*>(&error)) {
    // The device has missed events that are gone; it starts again from a new snapshot.
    if (store->kind() == StoreError::Kind::syncCursorExpired) return HttpError(410, "sync_cursor_expired");
  } else if (const auto* access = dynamic_cast<const DeviceAccessError*>(&error)) {
    // "Failed to generate requested number of codes after <attempts> attempts"
    if (access->kind() == DeviceAccessError::Kind::invitationCodesExhausted) return HttpError(500, access->what());
  }
  return std::nullopt;
}

} // namespace

ErrorAnswer answerFor(const std::exception_ptr& thrown) {
  // A store's own error inside a transaction arrives wrapped in the client's TransactionError, and
  // is answered and logged as itself.
  const std::exception_ptr error = platform::pg::lookThrough(thrown);
  ErrorAnswer answer;
  answer.logged = error;
  try {
    std::rethrow_exception(error);
  } catch (const AuthError& auth) {
    // Assembled as text: the messages are fixed and hold no quote or backslash.
    answer.response = Response::empty(401);
    answer.response->body = std::string("{\"error\": \"") + auth.what() + "\"}";
  } catch (const VorantideServerError& refusal) {
    answer.httpError.emplace(refusal.httpStatus(), refusal.message());
    answer.logMessage = "Business logic error";
  } catch (const DatabaseDeadlineError&) {
    // As any database failure: it goes on, and the HTTP layer answers 500 with an empty body.
  } catch (const std::exception& other) {
    answer.httpError = storeRefusal(other);
    if (answer.httpError) answer.logged = std::make_exception_ptr(*answer.httpError);
  } catch (...) {}
  return answer;
}

} // namespace vorantide::server
