#pragma once

// One row of the projection's `tasks` table; also the task service's view of a task.
// Fields map the columns of the same meaning (snake case); every column is read by name with
// its NULL check (an optional field whose column a query leaves out reads as none), and every
// column is written when the row is persisted.

#include "platform/sqlite/connection.h"
#include "platform/time/timestamp.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorantide::core {

struct TaskRow {
  static constexpr std::string_view tableName = "tasks";

  std::string id; // "VT-" and four digits
  std::string title;
  std::string body;
  std::string originalBody; // the body at creation
  std::string source;
  std::string type; // "task" or "bug"
  std::string project;
  std::string state;                                      // a TaskState name
  std::optional<std::string> repoPath = std::nullopt;     // never written by the system
  std::optional<std::string> branch = std::nullopt;       // never written by the system
  std::optional<std::string> relatedFiles = std::nullopt; // never written by the system
  std::optional<std::string> logs = std::nullopt;         // never written by the system
  std::optional<std::int64_t> priority = std::nullopt;    // 0 to 3
  std::optional<std::string> sessionId = std::nullopt;
  bool isTodayMustFinish = false;
  bool isAutoExecutable = false;
  std::optional<std::string> executionSource = std::nullopt; // "manual", "ai_recommended", "ai_confirmed"
  std::optional<std::string> creator = std::nullopt;
  std::optional<std::string> assignee = std::nullopt;
  platform::time::Timestamp createdAt{};
  platform::time::Timestamp updatedAt{};

  // Reads a row holding every column of `tasks`.
  static TaskRow decode(const platform::sqlite::Row& row);

  // A plain insert: fails with a constraint error when the id exists.
  void insert(platform::sqlite::Connection& db) const;
  // Sets every column of the row with this id; answers whether there was one.
  bool update(platform::sqlite::Connection& db) const;
  // Update, or insert when no row has this id.
  void save(platform::sqlite::Connection& db) const;

  static std::optional<TaskRow> fetchOne(platform::sqlite::Connection& db, const std::string& id);
  // In id order.
  static std::vector<TaskRow> fetchAll(platform::sqlite::Connection& db);

  bool operator==(const TaskRow&) const = default;
};

} // namespace vorantide::core
