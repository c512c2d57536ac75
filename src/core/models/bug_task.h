#pragma once

#include "core/models/priority.h"
#include "core/models/task_execution_source.h"
#include "core/models/task_id.h"
#include "core/models/task_state.h"
#include "core/models/task_type.h"
#include "core/models/work_log_entry.h"
#include "platform/json/codec_fwd.h"

#include <optional>
#include <string>
#include <vector>

namespace vorantide::core {

// A task together with the details of a bug report. The first six fields are fixed once made;
// the others are public and may change.
class BugTask {
public:
  // What a bug task is made of, given with designated initialisers; what is left out is none,
  // false or empty.
  struct Fields {
    TaskID id;
    std::string title;
    std::string body;
    std::optional<std::string> originalBody; // none: the body
    std::string source;
    std::optional<TaskType> type; // none: inferred from title and body
    TaskState state;
    std::optional<std::string> repoPath;
    std::optional<std::string> branch;
    std::optional<std::vector<std::string>> relatedFiles;
    std::optional<std::string> logs;
    std::optional<Priority> priority;
    bool isTodayMustFinish = false;
    bool isAutoExecutable = false;
    std::optional<TaskExecutionSource> executionSource;
    std::vector<WorkLogEntry> workLog;
  };

  explicit BugTask(Fields fields);

  const TaskID& id() const { return id_; }
  const std::string& title() const { return title_; }
  const std::string& body() const { return body_; }
  const std::string& originalBody() const { return originalBody_; }
  const std::string& source() const { return source_; }
  TaskType type() const { return type_; }

  TaskState state;
  std::optional<std::string> repoPath;
  std::optional<std::string> branch;
  std::optional<std::vector<std::string>> relatedFiles;
  std::optional<std::string> logs;
  std::optional<Priority> priority;
  bool isTodayMustFinish;
  bool isAutoExecutable;
  std::optional<TaskExecutionSource> executionSource;
  std::vector<WorkLogEntry> workLog;

  static BugTask decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;

  friend bool operator==(const BugTask&, const BugTask&) = default;

private:
  TaskID id_;
  std::string title_;
  std::string body_;
  std::string originalBody_;
  std::string source_;
  TaskType type_;
};

} // namespace vorantide::core
