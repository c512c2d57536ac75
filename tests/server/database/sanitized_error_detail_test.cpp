/*
 * Pins the exact text that sanitizedErrorDetail gives for an error, whether it arrives as an
 * exception object or inside a std::exception_ptr. A row decoding error is spelled out field by
 * field, while other exceptions yield their own description. Expected strings are compared whole,
 * so a change in wording, order or spacing fails here.
 */
#include "server/database/sanitized_error_detail.h"

#include "platform/pg/row_decoding_error.h"
#include "platform/pg/server_error.h"
#include "platform/pg/transaction_error.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vorantide::server {
namespace {

using platform::pg::RowDecodingError;

TEST(SanitizedErrorDetail, RowDecodingErrorsBecomeSevenItems) {
  using K = RowDecodingError::Kind;
  using F = RowDecodingError::Format;
  // The seven items are the class name followed by six key=value pairs, which come out in the
  // order of the constructor arguments: kind, column name, column index, target type, PostgreSQL
  // type, format.
  struct Case {
    RowDecodingError error;
    const char* expected;
  };
  const Case cases[] = {
      {{K::typeMismatch, "priority", 5, "std::string", "int4", F::binary},
       "RowDecodingError code=typeMismatch columnName=priority columnIndex=5 targetType=std::string "
       "postgresType=int4 postgresFormat=binary"},
      {{K::missingData, "title", 1, "std::string", "text", F::text},
       "RowDecodingError code=missingData columnName=title columnIndex=1 targetType=std::string "
       "postgresType=text postgresFormat=text"},
      {{K::failure, "done_at", 15, "std::optional<vorantide::platform::time::Timestamp>", "timestamptz", F::binary},
       "RowDecodingError code=failure columnName=done_at columnIndex=15 "
       "targetType=std::optional<vorantide::platform::time::Timestamp> postgresType=timestamptz "
       "postgresFormat=binary"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizedErrorDetail(c.error), c.expected);
    // Both ways in must agree, so the pointer form has to recover the concrete type and not settle
    // for the general description.
    EXPECT_EQ(sanitizedErrorDetail(std::make_exception_ptr(c.error)), c.expected);
  }
}

TEST(SanitizedErrorDetail, OtherErrorsRenderAsTheirDescription) {
  // The description is built as severity, message, then SQLSTATE in parentheses, so the first
  // argument, 23505, ends up last.
  const platform::pg::ServerError server("23505", "ERROR",
                                         "duplicate key value violates unique constraint \"tasks_pkey\"");
  EXPECT_EQ(sanitizedErrorDetail(server),
            "ERROR: duplicate key value violates unique constraint \"tasks_pkey\" (SQLSTATE 23505)");
  EXPECT_EQ(sanitizedErrorDetail(std::runtime_error("plain")), "plain");
  // Only the decoding error itself gets the items; a wrapper keeps its own description.
  const platform::pg::TransactionError wrapped(
      platform::pg::TransactionError::Kind::bodyFailed,
      std::make_exception_ptr(RowDecodingError(RowDecodingError::Kind::missingData, "title", 1, "std::string", "text",
                                               RowDecodingError::Format::binary)));
  EXPECT_EQ(sanitizedErrorDetail(wrapped), wrapped.what());
  // An int does not derive from std::exception and has no what() to read, so a fixed text stands
  // in.
  EXPECT_EQ(sanitizedErrorDetail(std::make_exception_ptr(42)), "unknown error");
}

} // namespace
} // namespace vorantide::server
