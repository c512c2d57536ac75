#pragma once

#include <exception>
#include <string>
#include <vector>

namespace vorantide::core {

// Refusals of the local task service. The cases carry their details and no message of their
// own: callers render them. what() only names the case and its details, for logs.
class ServiceError : public std::exception {
public:
  enum class Kind {
    invalidState,       // state(): a state filter that names no task state
    duplicateTask,      // existingID/Title/State(): an unfinished task already has the title
    taskNotFound,       // taskID(): an id without a projection row
    invalidTaskLink,    // message(): a link of a task with itself
    unresolvedBlockers, // taskID(), blockers(): the task waits for tasks that are not done
  };

  static ServiceError invalidState(std::string state);
  static ServiceError duplicateTask(std::string existingID, std::string existingTitle, std::string existingState);
  static ServiceError taskNotFound(std::string taskID);
  static ServiceError invalidTaskLink(std::string message);
  static ServiceError unresolvedBlockers(std::string taskID, std::vector<std::string> blockers);

  Kind kind() const noexcept { return kind_; }

  // invalidState
  const std::string& state() const noexcept { return text_; }
  // duplicateTask
  const std::string& existingID() const noexcept { return text_; }
  const std::string& existingTitle() const noexcept { return title_; }
  const std::string& existingState() const noexcept { return state_; }
  // taskNotFound, unresolvedBlockers
  const std::string& taskID() const noexcept { return text_; }
  // invalidTaskLink
  const std::string& message() const noexcept { return text_; }
  // unresolvedBlockers
  const std::vector<std::string>& blockers() const noexcept { return blockers_; }

  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const ServiceError& a, const ServiceError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_ && a.title_ == b.title_ && a.state_ == b.state_ &&
           a.blockers_ == b.blockers_;
  }

private:
  ServiceError(Kind kind, std::string text, std::string title = {}, std::string state = {},
               std::vector<std::string> blockers = {});

  Kind kind_;
  std::string text_; // the case's first payload
  std::string title_;
  std::string state_;
  std::vector<std::string> blockers_;
  std::string description_;
};

} // namespace vorantide::core
