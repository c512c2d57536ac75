/*
 * Composes the text of a failed transaction when the error is built, and picks the error its
 * caller answers for by rethrowing the stored pointer and testing its type.
 */
#include "platform/pg/transaction_error.h"

#include "platform/errors/describe_exception.h"
#include "platform/pg/libpq_text.h"

#include <utility>

namespace vorantide::platform::pg {

TransactionError::TransactionError(Kind kind, std::exception_ptr cause, std::exception_ptr rollbackError)
    : kind_(kind), cause_(std::move(cause)), rollbackError_(std::move(rollbackError)) {
  switch (kind_) {
  case Kind::beginFailed: text_ = "transaction could not begin: "; break;
  case Kind::bodyFailed: text_ = "transaction rolled back: "; break;
  case Kind::commitFailed: text_ = "transaction could not commit: "; break;
  case Kind::outcomeUnknown: text_ = "transaction outcome unknown, it may have committed: "; break;
  }
  // The cause may be anything the body threw; our text stays one line all the same.
  text_ += detail::oneLine(errors::describeException(cause_));
  if (rollbackError_) text_ += "; rollback failed: " + detail::oneLine(errors::describeException(rollbackError_));
}

TransactionError TransactionError::outcomeUnknown(std::int64_t transactionId, std::exception_ptr cause) {
  TransactionError error(Kind::outcomeUnknown, std::move(cause));
  error.transactionId_ = transactionId;
  // Replaces the constructor's text, which lacks the id. The cause is read from error.cause_
  // because the parameter was moved into the constructor.
  error.text_ = "transaction outcome unknown, it may have committed (transaction id " + std::to_string(transactionId) +
                "): " + detail::oneLine(errors::describeException(error.cause_));
  return error;
}

// The pointer must not be null, as std::rethrow_exception requires. Only one layer comes off: a
// bodyFailed caused by another bodyFailed yields the inner one, still wrapped.
std::exception_ptr lookThrough(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const TransactionError& transaction) {
    // Returning the cause alone would hide a failed rollback, so that case keeps the wrapper.
    const bool bodyAlone =
        transaction.kind() == TransactionError::Kind::bodyFailed && transaction.cause() && !transaction.rollbackError();
    if (bodyAlone) return transaction.cause();
  } catch (...) {}
  return error;
}

} // namespace vorantide::platform::pg
