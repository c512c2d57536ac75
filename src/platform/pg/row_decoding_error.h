#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace vorantide::platform::pg {

// A column value that could not become the requested C++ type. It names where and what, never
// the value's bytes.
class RowDecodingError : public std::exception {
public:
  enum class Kind {
    typeMismatch, // the column's PostgreSQL type does not decode into the target type
    missingData,  // NULL for a target that is not std::optional
    failure,      // the bytes are not a valid value of the column's type (or out of range)
  };
  enum class Format { text, binary };

  RowDecodingError(Kind kind, std::string columnName, int columnIndex, std::string targetType, std::string postgresType,
                   Format postgresFormat);

  Kind kind() const { return kind_; }
  const std::string& columnName() const { return columnName_; }
  int columnIndex() const { return columnIndex_; }
  // The fully qualified C++ type, e.g. "std::int64_t" or "std::optional<std::string>".
  const std::string& targetType() const { return targetType_; }
  // PostgreSQL's name of the column type ("int8", "timestamptz"), or "oid:<n>" for one we do
  // not know by name.
  const std::string& postgresType() const { return postgresType_; }
  Format postgresFormat() const { return postgresFormat_; }

  // "typeMismatch", "missingData", "failure".
  static std::string_view kindName(Kind kind);
  // "text", "binary".
  static std::string_view formatName(Format format);
  // The fixed name of this error type in log lines.
  static constexpr std::string_view typeName = "RowDecodingError";

  // One line: the kind, column, index, both types and the format.
  const char* what() const noexcept override { return text_.c_str(); }

  friend bool operator==(const RowDecodingError& a, const RowDecodingError& b) {
    return a.kind_ == b.kind_ && a.columnName_ == b.columnName_ && a.columnIndex_ == b.columnIndex_ &&
           a.targetType_ == b.targetType_ && a.postgresType_ == b.postgresType_ &&
           a.postgresFormat_ == b.postgresFormat_;
  }

private:
  Kind kind_;
  std::string columnName_;
  int columnIndex_;
  std::string targetType_;
  std::string postgresType_;
  Format postgresFormat_;
  std::string text_;
};

} // namespace vorantide::platform::pg
