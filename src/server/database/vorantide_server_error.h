#pragma once

#include <exception>
#include <string>

namespace vorantide::server {

// A refusal of the project, user and member store. The message alone reaches the client
// (500, 404 or 409); what() adds a prefix for the log.
class VorantideServerError : public std::exception {
public:
  enum class Kind { databaseError, notFound, conflict };

  VorantideServerError(Kind kind, std::string message);

  static VorantideServerError databaseError(std::string message) { return {Kind::databaseError, std::move(message)}; }
  static VorantideServerError notFound(std::string message) { return {Kind::notFound, std::move(message)}; }
  static VorantideServerError conflict(std::string message) { return {Kind::conflict, std::move(message)}; }

  Kind kind() const { return kind_; }
  // The text carried by the case, without prefix.
  const std::string& message() const { return message_; }
  // "Database error: ", "Not found: " or "Conflict: " followed by the message.
  const char* what() const noexcept override { return description_.c_str(); }
  const std::string& description() const { return description_; }
  // 500, 404 or 409.
  int httpStatus() const;

  friend bool operator==(const VorantideServerError& a, const VorantideServerError& b) {
    return a.kind_ == b.kind_ && a.message_ == b.message_;
  }

private:
  Kind kind_;
  std::string message_;
  std::string description_;
};

} // namespace vorantide::server
