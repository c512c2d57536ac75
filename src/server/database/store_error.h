#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace vorantide::server {

// Errors of the task store. Those that arise inside a transaction arrive wrapped in the PostgreSQL
// client's TransactionError; getTask's taskNotFound, outside any, arrives as itself.
class StoreError : public std::exception {
public:
  enum class Kind { taskNotFound, invalidTaskLink, taskRowDecodingFailed, syncCursorExpired };

  // "Task not found: <id>"
  static StoreError taskNotFound(std::string id);
  // The message alone.
  static StoreError invalidTaskLink(std::string message);
  // "Task row decoding failed operation=<operation>[ task_id=<id>] error=<sanitized underlying>"
  static StoreError taskRowDecodingFailed(std::string operation, std::optional<std::string> taskID,
                                          std::exception_ptr underlying);
  // "Sync cursor <cursor> expired; minimum available event is <minimumAvailable>"
  static StoreError syncCursorExpired(std::int64_t cursor, std::int64_t minimumAvailable);

  Kind kind() const { return kind_; }
  // taskNotFound: the id; invalidTaskLink: the message; otherwise empty.
  const std::string& text() const { return text_; }
  // taskRowDecodingFailed only.
  const std::string& operation() const { return operation_; }
  const std::optional<std::string>& taskID() const { return taskID_; }
  const std::exception_ptr& underlying() const { return underlying_; }
  // syncCursorExpired only.
  std::int64_t cursor() const { return cursor_; }
  std::int64_t minimumAvailable() const { return minimumAvailable_; }

  const char* what() const noexcept override { return description_.c_str(); }

  // The underlying error of a decoding failure compares by its rendering.
  friend bool operator==(const StoreError& a, const StoreError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_ && a.operation_ == b.operation_ && a.taskID_ == b.taskID_ &&
           a.cursor_ == b.cursor_ && a.minimumAvailable_ == b.minimumAvailable_ && a.description_ == b.description_;
  }

private:
  explicit StoreError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  std::string operation_;
  std::optional<std::string> taskID_;
  std::exception_ptr underlying_;
  std::int64_t cursor_ = 0;
  std::int64_t minimumAvailable_ = 0;
  std::string description_;
};

} // namespace vorantide::server
