/*
 * Codes a task's dependency view as JSON and answers whether a blocker still holds the task back.
 * Both lists of the context consist of summaries, and each summary carries the state text that
 * this answer depends on.
 */
#include "core/models/task_link_context.h"

#include "platform/json/codec.h"

#include <algorithm>

namespace vorantide::core {

TaskDependencySummary TaskDependencySummary::decode(const platform::json::ObjectReader& in) {
  TaskDependencySummary s;
  s.id = in.required<std::string>("id");
  s.title = in.required<std::string>("title");
  // Taken as text without a check against the TaskState names, so an unknown state does not fail
  // here.
  s.state = in.required<std::string>("state");
  return s;
}

void TaskDependencySummary::encode(platform::json::ObjectWriter& out) const {
  out.field("id", id);
  out.field("title", title);
  out.field("state", state);
}

bool TaskLinkContext::hasUnresolvedBlockers() const {
  // An empty list gives false. The comparison is exact, so "Done" or an unknown state counts as
  // unresolved.
  return std::any_of(blockedBy.begin(), blockedBy.end(), [](const auto& s) { return s.state != "done"; });
}

TaskLinkContext TaskLinkContext::decode(const platform::json::ObjectReader& in) {
  TaskLinkContext c;
  c.blockedBy = in.required<std::vector<TaskDependencySummary>>("blockedBy");
  c.blocks = in.required<std::vector<TaskDependencySummary>>("blocks");
  return c;
}

void TaskLinkContext::encode(platform::json::ObjectWriter& out) const {
  out.field("blockedBy", blockedBy);
  out.field("blocks", blocks);
}

} // namespace vorantide::core
