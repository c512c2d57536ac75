/*
 * Checks the two texts made from a caught exception: its type name and its description. Each table
 * row holds an exception pointer and both expected texts, covering standard and own exceptions,
 * thrown values that are no exceptions, and a null pointer.
 */
#include "platform/errors/describe_exception.h"

#include "platform/pg/server_error.h"

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>

namespace vorantide::platform::errors {
namespace {

// Has no what() to read, so only its type name can tell it apart; the description falls back to a
// fixed text.
struct NotAnException {};

// What the server's log lines and the database client's error texts show of whatever was thrown.
TEST(DescribeException, NamesTheThrownTypeAndGivesItsText) {
  struct Case {
    const char* what;
    std::exception_ptr error;
    std::string typeName;
    std::string description;
  };
  const Case cases[] = {
      {"a standard error", std::make_exception_ptr(std::runtime_error("disk full")), "std::runtime_error", "disk full"},
      {"one of ours, seen through its base", std::make_exception_ptr(pg::ServerError("57014", "ERROR", "canceled")),
       "vorantide::platform::pg::ServerError", std::string(pg::ServerError("57014", "ERROR", "canceled").what())},
      {"a text left as it is", std::make_exception_ptr(std::logic_error("two\nlines")), "std::logic_error",
       "two\nlines"},
      {"a thrown number", std::make_exception_ptr(42), "int", "unknown error"},
      {"a thrown record", std::make_exception_ptr(NotAnException{}),
       "vorantide::platform::errors::(anonymous namespace)::NotAnException", "unknown error"},
      {"nothing", nullptr, "unknown", "no error"},
  };
  for (const Case& c : cases) {
    // The name is that of the object thrown, with namespaces, even where a base class would catch
    // it.
    EXPECT_EQ(exceptionTypeName(c.error), c.typeName) << c.what;
    EXPECT_EQ(describeException(c.error), c.description) << c.what;
  }
}

} // namespace
} // namespace vorantide::platform::errors
