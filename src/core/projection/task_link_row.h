#pragma once

// One row of `task_links`: `taskId` waits for `linkedTaskId`. Links are stored only in the
// "blockedBy" direction.

#include "platform/sqlite/connection.h"
#include "platform/time/timestamp.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorantide::core {

struct TaskLinkRow {
  static constexpr std::string_view tableName = "task_links";

  std::string taskId;
  std::string relation; // "blockedBy"
  std::string linkedTaskId;
  platform::time::Timestamp createdAt{};

  static TaskLinkRow decode(const platform::sqlite::Row& row);

  // A plain insert: fails with a constraint error when the three key values exist.
  void insert(platform::sqlite::Connection& db) const;
  // Sets `created_at` of the row with the same three key values; answers whether there was one.
  bool update(platform::sqlite::Connection& db) const;
  void save(platform::sqlite::Connection& db) const;

  static std::optional<TaskLinkRow> fetchOne(platform::sqlite::Connection& db, const std::string& taskId,
                                             const std::string& relation, const std::string& linkedTaskId);
  // In key order.
  static std::vector<TaskLinkRow> fetchAll(platform::sqlite::Connection& db);

  bool operator==(const TaskLinkRow&) const = default;
};

} // namespace vorantide::core
