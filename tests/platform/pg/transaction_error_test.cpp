// The one rule by which a failed transaction is looked through to the error its caller answers
// for.

#include "platform/pg/connection_error.h"
#include "platform/pg/transaction_error.h"

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>

namespace vorantide::platform::pg {
namespace {

// Wraps one refusal in each way a transaction can fail and checks what lookThrough() and
// lookThroughAs() make of it. Only a failed body whose rollback raised no error of its own gives
// way to its cause. Any other error comes back unchanged.
struct Refusal : std::runtime_error {
  Refusal() : std::runtime_error("refused") {}
};

TEST(TransactionErrorLookThrough, OnlyABodysFailureWithACleanRollbackStandsForItsCause) {
  using Kind = TransactionError::Kind;
  // Comparing exception_ptr values tests whether both refer to the same exception object, so this
  // pointer is made once and shared by the cases below.
  const std::exception_ptr refusal = std::make_exception_ptr(Refusal());
  const std::exception_ptr lost =
      std::make_exception_ptr(ConnectionError(ConnectionError::Kind::connectionLost, "gone"));
  struct Case {
    const char* what;
    std::exception_ptr error;
    bool toCause;
  };
  const Case cases[] = {
      {"the body failed", std::make_exception_ptr(TransactionError(Kind::bodyFailed, refusal)), true},
      {"the body failed, and so did the rollback",
       std::make_exception_ptr(TransactionError(Kind::bodyFailed, refusal, lost)), false},
      {"BEGIN failed", std::make_exception_ptr(TransactionError(Kind::beginFailed, refusal)), false},
      {"COMMIT failed", std::make_exception_ptr(TransactionError(Kind::commitFailed, refusal)), false},
      {"the outcome is unknown", std::make_exception_ptr(TransactionError::outcomeUnknown(7, refusal)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Where the cause must stay hidden, the very pointer passed in is expected back.
    EXPECT_EQ(lookThrough(c.error), c.toCause ? refusal : c.error);
    // The typed lookups must agree with that: exactly one of these two finds its type.
    EXPECT_EQ(lookThroughAs<Refusal>(c.error) != nullptr, c.toCause);
    EXPECT_EQ(lookThroughAs<TransactionError>(c.error) != nullptr, !c.toCause);
  }
  // Any other error is its own answer.
  EXPECT_EQ(lookThrough(lost), lost);
  EXPECT_NE(lookThroughAs<ConnectionError>(lost), nullptr);
}

} // namespace
} // namespace vorantide::platform::pg
