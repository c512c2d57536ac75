#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace vorantide::platform::pg {

// SQLSTATE codes that callers turn into answers of their own.
namespace sqlstate {
inline constexpr std::string_view uniqueViolation = "23505";
inline constexpr std::string_view foreignKeyViolation = "23503";
inline constexpr std::string_view notNullViolation = "23502";
inline constexpr std::string_view characterNotInRepertoire = "22021";
inline constexpr std::string_view undefinedColumn = "42703";
inline constexpr std::string_view undefinedTable = "42P01";
inline constexpr std::string_view inFailedTransaction = "25P02";
} // namespace sqlstate

// An error the database server reported for a statement. The connection stays usable.
//
// The text is one line built from the severity, the primary message and the SQLSTATE. The
// DETAIL field (which repeats key values and whole rows) is never kept, and for data exceptions
// (class 22) the part of the primary message after its first ": " is dropped and what stands in
// double quotes before it becomes "...", because there the server quotes the offending input.
class ServerError : public std::exception {
public:
  ServerError(std::string sqlState, std::string severity, std::string message);

  const std::string& sqlState() const { return sqlState_; }
  const std::string& severity() const { return severity_; }
  const std::string& message() const { return message_; }
  // The server could not do the work, rather than refusing the statement: the session or the
  // server went away (08, 57P), a time-out or a cancellation (57014), a lack of resources (53),
  // a deadlock or a serialization failure (40), a system or internal error (58, XX). Such a
  // statement might succeed when tried again later; one refused otherwise would not.
  bool databaseFault() const {
    const std::string_view cls = std::string_view(sqlState_).substr(0, 2);
    return cls == "08" || cls == "40" || cls == "53" || cls == "57" || cls == "58" || cls == "XX";
  }

  // "<severity>: <message> (SQLSTATE <code>)", for example
  // ERROR: duplicate key value violates unique constraint "projects_pkey" (SQLSTATE 23505)
  const char* what() const noexcept override { return text_.c_str(); }

  friend bool operator==(const ServerError& a, const ServerError& b) {
    return a.sqlState_ == b.sqlState_ && a.severity_ == b.severity_ && a.message_ == b.message_;
  }

private:
  std::string sqlState_;
  std::string severity_;
  std::string message_;
  std::string text_;
};

} // namespace vorantide::platform::pg
