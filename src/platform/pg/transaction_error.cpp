#include "platform/pg/transaction_error.h"

#include "platform/pg/libpq_text.h"

#include <utility>

namespace vorantide::platform::pg {

std::string describeError(const std::exception_ptr& error) {
  if (!error) return "no error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

TransactionError::TransactionError(Kind kind, std::exception_ptr cause, std::exception_ptr rollbackError)
    : kind_(kind), cause_(std::move(cause)), rollbackError_(std::move(rollbackError)) {
  switch (kind_) {
  case Kind::beginFailed: text_ = "transaction could not begin: "; break;
  case Kind::bodyFailed: text_ = "transaction rolled back: "; break;
  case Kind::commitFailed: text_ = "transaction could not commit: "; break;
  }
  // The cause may be anything the body threw; our text stays one line all the same.
  text_ += detail::oneLine(describeError(cause_));
  if (rollbackError_) text_ += "; rollback failed: " + detail::oneLine(describeError(rollbackError_));
}

} // namespace vorantide::platform::pg
