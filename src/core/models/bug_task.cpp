/*
 * Builds a bug task from its Fields and converts it to and from a JSON record. Decoding reads the
 * keys into locals and then goes through the same constructor as direct construction, so the
 * fallbacks for a missing original body or type live in one place. Encoding writes the settled
 * values, so a record that lacked those two keys gains them when it is written again.
 */
#include "core/models/bug_task.h"

#include "core/models/model_json.h"

namespace vorantide::core {

// Members are initialised in the order the class declares them, whatever the order of this list.
// originalBody_ and type_ read title_ and body_, which must therefore stay declared ahead of them;
// fields.title and fields.body have been moved from by then. With the body "Crash on start" and no
// original body, originalBody_ becomes a copy of "Crash on start".
BugTask::BugTask(Fields fields)
    : state(fields.state), repoPath(std::move(fields.repoPath)), branch(std::move(fields.branch)),
      relatedFiles(std::move(fields.relatedFiles)), logs(std::move(fields.logs)), priority(fields.priority),
      isTodayMustFinish(fields.isTodayMustFinish), isAutoExecutable(fields.isAutoExecutable),
      executionSource(fields.executionSource), workLog(std::move(fields.workLog)), id_(std::move(fields.id)),
      title_(std::move(fields.title)), body_(std::move(fields.body)),
      originalBody_(fields.originalBody ? std::move(*fields.originalBody) : body_), source_(std::move(fields.source)),
      type_(fields.type ? *fields.type : inferTaskType(title_, body_)) {}

BugTask BugTask::decode(const platform::json::ObjectReader& in) {
  // Read in this order, so that the first failure is that of the first key in the record.
  auto id = in.required<TaskID>("id");
  auto title = in.required<std::string>("title");
  auto body = in.required<std::string>("body");
  auto originalBody = in.optional<std::string>("originalBody");
  auto source = in.required<std::string>("source");
  auto type = in.optional<TaskType>("type");
  auto state = in.required<TaskState>("state");
  auto repoPath = in.optional<std::string>("repoPath");
  auto branch = in.optional<std::string>("branch");
  // Stays none when the key is missing, and operator== tells none from an empty list. workLog
  // below makes no such distinction: a missing key gives an empty list.
  auto relatedFiles = in.optional<std::vector<std::string>>("relatedFiles");
  auto logs = in.optional<std::string>("logs");
  auto priority = in.optional<Priority>("priority");
  auto isTodayMustFinish = in.optional<bool>("isTodayMustFinish").value_or(false);
  auto isAutoExecutable = in.optional<bool>("isAutoExecutable").value_or(false);
  auto executionSource = in.optional<TaskExecutionSource>("executionSource");
  auto workLog = in.optional<std::vector<WorkLogEntry>>("workLog").value_or(std::vector<WorkLogEntry>{});
  // Designated initialisers must follow the order in which Fields declares its members, so a new
  // field goes in at the same place in both.
  return BugTask(Fields{.id = std::move(id),
                        .title = std::move(title),
                        .body = std::move(body),
                        .originalBody = std::move(originalBody),
                        .source = std::move(source),
                        .type = type,
                        .state = state,
                        .repoPath = std::move(repoPath),
                        .branch = std::move(branch),
                        .relatedFiles = std::move(relatedFiles),
                        .logs = std::move(logs),
                        .priority = priority,
                        .isTodayMustFinish = isTodayMustFinish,
                        .isAutoExecutable = isAutoExecutable,
                        .executionSource = executionSource,
                        .workLog = std::move(workLog)});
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
