#include "core/models/bug_task.h"

#include "core/models/model_json.h"

namespace vorantide::core {

BugTask::BugTask(TaskID id, std::string title, std::string body, std::optional<std::string> originalBody,
                 std::string source, std::optional<TaskType> type, TaskState state, std::optional<std::string> repoPath,
                 std::optional<std::string> branch, std::optional<std::vector<std::string>> relatedFiles,
                 std::optional<std::string> logs, std::optional<Priority> priority, bool isTodayMustFinish,
                 bool isAutoExecutable, std::optional<TaskExecutionSource> executionSource,
                 std::vector<WorkLogEntry> workLog)
    : state(state), repoPath(std::move(repoPath)), branch(std::move(branch)), relatedFiles(std::move(relatedFiles)),
      logs(std::move(logs)), priority(priority), isTodayMustFinish(isTodayMustFinish),
      isAutoExecutable(isAutoExecutable), executionSource(executionSource), workLog(std::move(workLog)),
      id_(std::move(id)), title_(std::move(title)), body_(std::move(body)),
      originalBody_(originalBody ? std::move(*originalBody) : body_), source_(std::move(source)),
      type_(type ? *type : inferTaskType(title_, body_)) {}

BugTask BugTask::decode(const platform::json::ObjectReader& in) {
  auto id = in.required<TaskID>("id");
  auto title = in.required<std::string>("title");
  auto body = in.required<std::string>("body");
  auto originalBody = in.optional<std::string>("originalBody");
  auto source = in.required<std::string>("source");
  auto type = in.optional<TaskType>("type");
  auto state = in.required<TaskState>("state");
  auto repoPath = in.optional<std::string>("repoPath");
  auto branch = in.optional<std::string>("branch");
  auto relatedFiles = in.optional<std::vector<std::string>>("relatedFiles");
  auto logs = in.optional<std::string>("logs");
  auto priority = in.optional<Priority>("priority");
  auto isTodayMustFinish = in.optional<bool>("isTodayMustFinish").value_or(false);
  auto isAutoExecutable = in.optional<bool>("isAutoExecutable").value_or(false);
  auto executionSource = in.optional<TaskExecutionSource>("executionSource");
  auto workLog = in.optional<std::vector<WorkLogEntry>>("workLog").value_or(std::vector<WorkLogEntry>{});
  return BugTask(std::move(id), std::move(title), std::move(body), std::move(originalBody), std::move(source), type,
                 state, std::move(repoPath), std::move(branch), std::move(relatedFiles), std::move(logs), priority,
                 isTodayMustFinish, isAutoExecutable, executionSource, std::move(workLog));
}

void BugTask::encode(platform::json::ObjectWriter& out) const {
  out.field("id", id_);
  out.field("title", title_);
  out.field("body", body_);
  out.field("originalBody", originalBody_);
  out.field("source", source_);
  out.field("type", type_);
  out.field("state", state);
  out.field("repoPath", repoPath);
  out.field("branch", branch);
  out.field("relatedFiles", relatedFiles);
  out.field("logs", logs);
  out.field("priority", priority);
  out.field("isTodayMustFinish", isTodayMustFinish);
  out.field("isAutoExecutable", isAutoExecutable);
  out.field("executionSource", executionSource);
  out.field("workLog", workLog);
}

} // namespace vorantide::core
