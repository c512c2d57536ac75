/*
 * Checks the two things callers rely on in a StoreError: the message built by each factory
 * function, and equality that takes account of both the kind of error and its values. Decoding
 * failures also embed the detail text of their underlying cause.
 */
#include "platform/pg/row_decoding_error.h"
#include "server/database/store_error.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vorantide::server {
namespace {

using platform::pg::RowDecodingError;

TEST(StoreErrorText, EachCaseDescribesItself) {
  auto decoding = std::make_exception_ptr(RowDecodingError(RowDecodingError::Kind::missingData, "project", 6,
                                                           "std::string", "text", RowDecodingError::Format::binary));
  struct Case {
    // With a task ID the message gains a task_id item between operation and error; with
    // std::nullopt the item is left out entirely, not printed empty. The cause follows error=, as
    // seven items for a decoding error or as plain what() text such as "connection reset".
    StoreError error;
    std::string text;
  } cases[] = {
      {StoreError::taskNotFound("abc"), "Task not found: abc"},
      {StoreError::invalidTaskLink("A task cannot depend on itself"), "A task cannot depend on itself"},
      {StoreError::syncCursorExpired(5, 120), "Sync cursor 5 expired; minimum available event is 120"},
      {StoreError::taskRowDecodingFailed("listTasks", "VT-0003", decoding),
       "Task row decoding failed operation=listTasks task_id=VT-0003 error=RowDecodingError code=missingData "
       "columnName=project columnIndex=6 targetType=std::string postgresType=text postgresFormat=binary"},
      {StoreError::taskRowDecodingFailed("bootstrapSnapshot", std::nullopt,
                                         std::make_exception_ptr(std::runtime_error("connection reset"))),
       "Task row decoding failed operation=bootstrapSnapshot error=connection reset"},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.error.what(), c.text.c_str());

  EXPECT_EQ(StoreError::syncCursorExpired(5, 120), StoreError::syncCursorExpired(5, 120));
  // One differing value is enough to make two errors of the same kind unequal, here 120 against
  // 121.
  EXPECT_FALSE(StoreError::syncCursorExpired(5, 120) == StoreError::syncCursorExpired(5, 121));
  // Both carry the same string, so only the kind can tell them apart.
  EXPECT_FALSE(StoreError::taskNotFound("VT-0001") == StoreError::invalidTaskLink("VT-0001"));
}

} // namespace
} // namespace vorantide::server
