/*
 * Builds each kind of store error through a factory that sets the kind, its fields and the
 * finished description. Fields that belong to other kinds keep their defaults, and operator==
 * relies on that.
 */
#include "server/database/store_error.h"

#include "server/database/sanitized_error_detail.h"

namespace vorantide::server {

StoreError StoreError::taskNotFound(std::string id) {
  StoreError e(Kind::taskNotFound);
  // The description copies the id before the next line moves it away.
  e.description_ = "Task not found: " + id;
  e.text_ = std::move(id);
  return e;
}

StoreError StoreError::invalidTaskLink(std::string message) {
  StoreError e(Kind::invalidTaskLink);
  e.description_ = message;
  e.text_ = std::move(message);
  return e;
}

StoreError StoreError::taskRowDecodingFailed(std::string operation, std::optional<std::string> taskID,
                                             std::exception_ptr underlying) {
  StoreError e(Kind::taskRowDecodingFailed);
  e.description_ = "Task row decoding failed operation=" + operation;
  if (taskID) e.description_ += " task_id=" + *taskID;
  // Rendered before the pointer is moved, and kept as text: operator== compares this instead of
  // the pointers.
  e.description_ += " error=" + sanitizedErrorDetail(underlying);
  e.operation_ = std::move(operation);
  e.taskID_ = std::move(taskID);
  e.underlying_ = std::move(underlying);
  return e;
}

StoreError StoreError::syncCursorExpired(std::int64_t cursor, std::int64_t minimumAvailable) {
  StoreError e(Kind::syncCursorExpired);
  // Cursor 5 with minimum 9 gives "Sync cursor 5 expired; minimum available event is 9".
  e.description_ = "Sync cursor " + std::to_string(cursor) + " expired; minimum available event is " +
                   std::to_string(minimumAvailable);
  e.cursor_ = cursor;
  e.minimumAvailable_ = minimumAvailable;
  return e;
}

} // namespace vorantide::server
