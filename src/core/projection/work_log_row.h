#pragma once

// One row of `work_logs`: a record of work done on a task.

#include "platform/sqlite/connection.h"
#include "platform/time/timestamp.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorantide::core {

struct WorkLogRow {
  static constexpr std::string_view tableName = "work_logs";

  std::optional<std::int64_t> id = std::nullopt; // assigned by the database on insert
  std::string taskId;
  platform::time::Timestamp timestamp{}; // the entry's own time, not the event's
  std::string summary;
  std::optional<std::string> gitStats = std::nullopt; // JSON object of the git statistics

  static WorkLogRow decode(const platform::sqlite::Row& row);

  // Inserts the row; without an id the database assigns the next one, which is answered.
  std::int64_t insert(platform::sqlite::Connection& db) const;
  bool update(platform::sqlite::Connection& db) const;
  void save(platform::sqlite::Connection& db) const;

  static std::optional<WorkLogRow> fetchOne(platform::sqlite::Connection& db, std::int64_t id);
  // In id order.
  static std::vector<WorkLogRow> fetchAll(platform::sqlite::Connection& db);

  bool operator==(const WorkLogRow&) const = default;
};

} // namespace vorantide::core
