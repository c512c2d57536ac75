/*
 * Each factory passes its case's details to the one private constructor, which stores them in
 * fields shared by all kinds and renders the log text once, so that what() only hands out a stored
 * string.
 */
#include "core/services/service_error.h"

namespace vorantide::core {

namespace {

std::string describe(ServiceError::Kind kind, const std::string& text, const std::string& title,
                     const std::string& state, const std::vector<std::string>& blockers) {
  switch (kind) {
  case ServiceError::Kind::invalidState: return "invalidState(" + text + ")";
  case ServiceError::Kind::duplicateTask: return "duplicateTask(" + text + ", " + title + ", " + state + ")";
  case ServiceError::Kind::taskNotFound: return "taskNotFound(" + text + ")";
  case ServiceError::Kind::invalidTaskLink: return "invalidTaskLink(" + text + ")";
  case ServiceError::Kind::unresolvedBlockers: {
    // Blockers VT-0002 and VT-0003 of VT-0001 give "unresolvedBlockers(VT-0001, [VT-0002,
    // VT-0003])"; an empty list gives "[]".
    std::string out = "unresolvedBlockers(" + text + ", [";
    for (std::size_t i = 0; i < blockers.size(); ++i) {
      if (i > 0) out += ", ";
      out += blockers[i];
    }
    return out + "])";
  }
  }
  // Reached only by a kind outside the enumerators, since every case above returns.
  return "ServiceError";
}

} // namespace

// describe must read the members, because the parameters are already moved from; this works
// because description_ is declared last and members initialize in declaration order.
ServiceError::ServiceError(Kind kind, std::string text, std::string title, std::string state,
                           std::vector<std::string> blockers)
    : kind_(kind), text_(std::move(text)), title_(std::move(title)), state_(std::move(state)),
      blockers_(std::move(blockers)), description_(describe(kind_, text_, title_, state_, blockers_)) {}

ServiceError ServiceError::invalidState(std::string state) {
  return ServiceError(Kind::invalidState, std::move(state));
}

ServiceError ServiceError::duplicateTask(std::string existingID, std::string existingTitle, std::string existingState) {
  return ServiceError(Kind::duplicateTask, std::move(existingID), std::move(existingTitle), std::move(existingState));
}

ServiceError ServiceError::taskNotFound(std::string taskID) {
  return ServiceError(Kind::taskNotFound, std::move(taskID));
}

ServiceError ServiceError::invalidTaskLink(std::string message) {
  return ServiceError(Kind::invalidTaskLink, std::move(message));
}

ServiceError ServiceError::unresolvedBlockers(std::string taskID, std::vector<std::string> blockers) {
  // The empty title and state hold their places so that the blockers reach the fifth parameter.
  return ServiceError(Kind::unresolvedBlockers, std::move(taskID), {}, {}, std::move(blockers));
}

} // namespace vorantide::core
