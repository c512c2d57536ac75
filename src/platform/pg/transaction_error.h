#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace vorantide::platform::pg {

// A transaction of Client::withTransaction that did not commit. It was rolled back (or its
// connection closed, which rolls it back on the server) and carries what made it fail, so that a
// caller can look at the cause or let it escape as itself:
//
//   catch (const TransactionError& e) {
//     if (e.causeAs<SyncCursorExpired>()) e.rethrowCause();
//     throw;
//   }
class TransactionError : public std::exception {
public:
  enum class Kind {
    beginFailed,  // BEGIN failed; the body did not run
    bodyFailed,   // the body threw; the transaction was rolled back
    commitFailed, // COMMIT failed, or the server rolled back instead of committing
    // The session was lost after COMMIT was sent and before its answer, and PostgreSQL could
    // not be asked in time whether the transaction committed: it may have, or not.
    outcomeUnknown,
  };

  TransactionError(Kind kind, std::exception_ptr cause, std::exception_ptr rollbackError = nullptr);
  static TransactionError outcomeUnknown(std::int64_t transactionId, std::exception_ptr cause);

  Kind kind() const { return kind_; }
  // The transaction's id (txid_current()) for outcomeUnknown, by which an operator can look it
  // up (txid_status); none otherwise.
  const std::optional<std::int64_t>& transactionId() const { return transactionId_; }
  // The error of BEGIN, of the body or of COMMIT, as thrown.
  const std::exception_ptr& cause() const { return cause_; }
  // The error of ROLLBACK when that failed too; null otherwise.
  const std::exception_ptr& rollbackError() const { return rollbackError_; }

  // The cause as an E, or null when it is not one. The pointer lives as long as this error.
  template <class E>
  const E* causeAs() const noexcept {
    try {
      std::rethrow_exception(cause_);
    } catch (const E& e) {
      return &e;
    } catch (...) {
      return nullptr;
    }
  }

  [[noreturn]] void rethrowCause() const { std::rethrow_exception(cause_); }

  // beginFailed:  transaction could not begin: <cause>
  // bodyFailed:   transaction rolled back: <cause>
  // commitFailed: transaction could not commit: <cause>
  // outcomeUnknown: transaction outcome unknown, it may have committed (transaction id <id>): <cause>
  // followed by "; rollback failed: <error>" when the rollback failed too.
  const char* what() const noexcept override { return text_.c_str(); }

  friend bool operator==(const TransactionError& a, const TransactionError& b) {
    return a.kind_ == b.kind_ && a.cause_ == b.cause_ && a.rollbackError_ == b.rollbackError_ &&
           a.transactionId_ == b.transactionId_;
  }

private:
  Kind kind_;
  std::exception_ptr cause_;
  std::exception_ptr rollbackError_;
  std::optional<std::int64_t> transactionId_;
  std::string text_;
};

// The error a transaction's caller answers for, the one rule by which a TransactionError is looked
// through. One whose body failed, and whose rollback did not, stands for the body's own error (a
// store's refusal, say): nothing of the transaction stands, and the failure is the body's, so
// that error is returned. One that says more than its cause (BEGIN or COMMIT failed, an outcome
// in doubt, a rollback that failed too) is returned as it is, as is any other error.
std::exception_ptr lookThrough(const std::exception_ptr& error);

// lookThrough(error) as an E, or null when it is not one. The pointer lives as long as `error`.
template <class E>
const E* lookThroughAs(const std::exception_ptr& error) noexcept {
  try {
    std::rethrow_exception(lookThrough(error));
  } catch (const E& e) {
    return &e;
  } catch (...) {
    return nullptr;
  }
}

} // namespace vorantide::platform::pg
