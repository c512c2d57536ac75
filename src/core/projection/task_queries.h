#pragma once

// The read side of the projection: listings, look-ups, the duplicate check, the next task
// number, the running count and task dependencies. Every operation is one read (one consistent
// state of the projection) and never writes.

#include "core/models/task_id.h"
#include "core/models/task_link_context.h"
#include "core/models/task_state.h"
#include "core/projection/database.h"
#include "core/projection/task_row.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorantide::core {

class TaskQueries {
public:
  explicit TaskQueries(Database database) : database_(std::move(database)) {}

  // Display order: unfinished before finished (done, rejected, abandoned), then priority (none
  // counts as 2), then the state rank, then newest first. "Newest first" here and below means
  // created_at descending and, among equal times, the highest id first.
  std::vector<TaskRow> list() const;
  std::vector<TaskRow> list(const std::string& project) const;
  std::optional<TaskRow> get(const TaskID& id) const;

  // The listings below come newest first.
  std::vector<TaskRow> listByState(TaskState state) const;
  std::vector<TaskRow> listByState(TaskState state, const std::string& project) const;
  // An empty list matches no task.
  std::vector<TaskRow> listByStates(const std::vector<TaskState>& states) const;
  std::vector<TaskRow> listWaitingForConfirmation() const;
  // Every task but done, blocked, paused and rejected ones (abandoned ones are listed).
  std::vector<TaskRow> listActive() const;

  std::int64_t countByState(TaskState state) const;
  std::int64_t countRunning() const;
  // One more than the highest number among the ids, 1 for an empty projection.
  std::int64_t nextSequence() const;

  // Tasks with exactly this title (no trimming, no case folding) that are not done, rejected or
  // abandoned; in no particular order.
  std::vector<TaskRow> findActiveDuplicates(const std::string& title) const;

  // What the task waits for and what waits for it, newest linked task first.
  TaskLinkContext linkContext(const TaskID& id) const;
  // The contexts of every id, all from one read.
  std::map<std::string, TaskLinkContext> linkContexts(const std::vector<std::string>& ids) const;
  bool hasUnresolvedBlockers(const TaskID& taskID) const;
  // The blockers not in state "done", in the context's order (abandoned and rejected ones count).
  std::vector<TaskDependencySummary> unresolvedBlockers(const TaskID& taskID) const;

private:
  static TaskLinkContext linkContext(const std::string& id, platform::sqlite::Connection& db);

  Database database_;
};

} // namespace vorantide::core
