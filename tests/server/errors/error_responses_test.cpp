/*
 * Checks how an exception that ends a request is turned into an answer and a log entry. Each test
 * hands answerFor an exception pointer and inspects the result: the HTTP error to send, if there
 * is one, the error to log and the message to log it under. The logged error then goes through
 * errorTypeName and sanitizedErrorDetail, whose texts are compared as well. Bare errors come
 * first, then the same kinds wrapped in a database transaction's error.
 */
#include "server/errors/error_responses.h"

#include "server/auth/auth_error.h"
#include "server/database/device_access_error.h"
#include "server/database/store_error.h"
#include "server/database/vorantide_server_error.h"
#include "server/database/sanitized_error_detail.h"
#include "server/errors/error_detail.h"

#include "platform/pg/transaction_error.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace vorantide::server {
namespace {

using platform::http::HttpError;

// A store's refusal that a client must tell apart is answered, and logged, as its HTTP error, as
// a route's own refusal is; the errors of a store that no route answers pass unchanged as 500s.
TEST(ErrorResponses, StoreRefusalsAreAnsweredAndLoggedAsTheirHttpErrors) {
  // An error with an HTTP counterpart is answered as that, but what gets logged varies:
  // syncCursorExpired is logged as the HttpError 410 it became, while a conflict is answered with
  // 409 and still logged under its own type with the detail "Conflict: taken".
  struct Case {
    std::exception_ptr error;
    // Empty when answerFor supplies no HTTP error of its own. That also holds for an error that is
    // an HttpError already, such as the 400 below.
    std::optional<HttpError> answered;
    std::string loggedType;
    std::string loggedDetail;
  };
  const Case cases[] = {
      {std::make_exception_ptr(StoreError::syncCursorExpired(3, 9)), HttpError(410, "sync_cursor_expired"),
       "vorantide::platform::http::HttpError", "sync_cursor_expired"},
      {std::make_exception_ptr(DeviceAccessError::invitationCodesExhausted(20)),
       HttpError(500, "Failed to generate requested number of codes after 20 attempts"),
       "vorantide::platform::http::HttpError", "Failed to generate requested number of codes after 20 attempts"},
      {std::make_exception_ptr(StoreError::taskNotFound("VT-0007")), std::nullopt, "VorantideServer.StoreError",
       "Task not found: VT-0007"},
      {std::make_exception_ptr(DeviceAccessError::noEnabledDevice()), std::nullopt, "VorantideServer.DeviceAccessError",
       "No enabled device with that id"},
      {std::make_exception_ptr(VorantideServerError::conflict("taken")), HttpError(409, "taken"),
       "VorantideServer.VorantideServerError", "Conflict: taken"},
      {std::make_exception_ptr(HttpError(400, "Invalid state")), std::nullopt, "vorantide::platform::http::HttpError",
       "Invalid state"},
      {std::make_exception_ptr(std::runtime_error("boom")), std::nullopt, "std::runtime_error", "boom"},
  };
  for (const Case& c : cases) {
    ErrorAnswer answer = answerFor(c.error);
    // None of these errors brings a ready-made response; the detail is printed to tell which case
    // failed.
    EXPECT_FALSE(answer.response) << c.loggedDetail;
    EXPECT_EQ(answer.httpError, c.answered) << c.loggedDetail;
    EXPECT_EQ(errorTypeName(answer.logged), c.loggedType);
    EXPECT_EQ(sanitizedErrorDetail(answer.logged), c.loggedDetail);
  }
}

// The message depends on the type of the error, not on whether a client gets a specific answer:
// syncCursorExpired becomes a 410 and is still logged as unhandled. The thrown int shows that
// values not derived from std::exception are accepted too.
TEST(ErrorResponses, OnlyServerErrorsAreLoggedAsBusinessLogicErrors) {
  EXPECT_STREQ(answerFor(std::make_exception_ptr(VorantideServerError::notFound("x"))).logMessage,
               "Business logic error");
  EXPECT_STREQ(answerFor(std::make_exception_ptr(AuthError(AuthError::Kind::invalidToken))).logMessage,
               "Unhandled request error");
  EXPECT_STREQ(answerFor(std::make_exception_ptr(StoreError::syncCursorExpired(1, 5))).logMessage,
               "Unhandled request error");
  EXPECT_STREQ(answerFor(std::make_exception_ptr(7)).logMessage, "Unhandled request error");
}

// A task store's error arrives inside the client's TransactionError: the body's error alone is
// answered and logged as itself; a wrapper that tells more than its cause is logged as itself.
TEST(ErrorResponses, TransactionsAreLookedThroughToTheBodysError) {
  using platform::pg::TransactionError;
  // The cause is taken by its concrete type, since make_exception_ptr copies the static type and a
  // base class parameter would slice it. Without a third argument the error reports no failed
  // rollback.
  auto wrapped = [](TransactionError::Kind kind, auto cause, std::exception_ptr rollbackError = nullptr) {
    return std::make_exception_ptr(TransactionError(kind, std::make_exception_ptr(cause), rollbackError));
  };
  const std::string transactionType = "vorantide::platform::pg::TransactionError";

  // Two steps in one: the wrapper is removed, then the store's error becomes a 410. The log shows
  // the HttpError, neither the wrapper nor the StoreError.
  ErrorAnswer expired = answerFor(wrapped(TransactionError::Kind::bodyFailed, StoreError::syncCursorExpired(3, 9)));
  EXPECT_EQ(expired.httpError, HttpError(410, "sync_cursor_expired"));
  EXPECT_EQ(errorTypeName(expired.logged), "vorantide::platform::http::HttpError");

  // Here the wrapper is removed, but the cause has no HTTP counterpart, so the StoreError is
  // logged and no answer is set.
  ErrorAnswer selfLink = answerFor(
      wrapped(TransactionError::Kind::bodyFailed, StoreError::invalidTaskLink("A task cannot depend on itself")));
  EXPECT_FALSE(selfLink.httpError);
  EXPECT_FALSE(selfLink.response);
  EXPECT_EQ(errorTypeName(selfLink.logged), "VorantideServer.StoreError");
  EXPECT_EQ(sanitizedErrorDetail(selfLink.logged), "A task cannot depend on itself");

  // Both hold the very cause that gave a 410 above, so an absent HTTP error shows that the wrapper
  // was kept. Looking through it would lose the fact that the commit failed, or that the rollback
  // did.
  const std::exception_ptr saysMore[] = {
      wrapped(TransactionError::Kind::commitFailed, StoreError::syncCursorExpired(3, 9)),
      wrapped(TransactionError::Kind::bodyFailed, StoreError::syncCursorExpired(3, 9),
              std::make_exception_ptr(std::runtime_error("rollback lost"))),
  };
  for (const std::exception_ptr& error : saysMore) {
    ErrorAnswer answer = answerFor(error);
    EXPECT_FALSE(answer.httpError);
    EXPECT_EQ(errorTypeName(answer.logged), transactionType);
  }
}

} // namespace
} // namespace vorantide::server
