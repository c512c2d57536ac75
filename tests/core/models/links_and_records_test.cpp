/*
 * Fixes the JSON forms of the records around a task and the small rules attached to them. Values
 * are encoded and compared with exact texts, then decoded back to check that nothing is lost, and
 * malformed input is checked for the kind of error and, for work log entries, the path. Besides
 * the format, the tests cover when a blocker counts as resolved and how a task fills in fields
 * that its JSON leaves out.
 */
#include "core/models/bug_task.h"
#include "core/models/model_json.h"
#include "core/models/task_link_context.h"
#include "core/models/work_log_entry.h"

#include <gtest/gtest.h>

#include <string>

namespace vorantide::core {
namespace {

using platform::json::DecodingError;
using Kind = DecodingError::Kind;

// Turns an expected DecodingError into a value to inspect. When f does not throw, the failure is
// recorded and a placeholder is returned so that the test can go on. The unnamed namespace lets
// other test files define a helper of the same name.
template <class F>
DecodingError decodingErrorOf(F&& f) {
  try {
    f();
  } catch (const DecodingError& e) {
    return e;
  }
  ADD_FAILURE() << "no decoding error";
  return DecodingError(Kind::dataCorrupted, "", "none");
}

TEST(TaskLinkContextTest, OnlyDoneBlockersAreResolved) {
  // The summaries differ in state alone. The state is a plain string, so a spelling such as "Done"
  // can be tried too.
  auto s = [](std::string state) { return TaskDependencySummary{"VT-0001", "t", std::move(state)}; };
  struct Case {
    TaskLinkContext context;
    bool unresolved;
  };
  // One blocker in a state other than "done" is enough: "done" with "abandoned" is unresolved. The
  // comparison is by exact case, so "Done" does not count as done. The second list, the tasks this
  // one blocks, has no influence, and without blockers nothing is unresolved.
  for (const auto& c : {Case{{{}, {}}, false}, Case{{{s("done"), s("abandoned")}, {}}, true},
                        Case{{{s("done"), s("done")}, {s("running")}}, false}, Case{{{s("Done")}, {}}, true},
                        Case{{{}, {s("queued")}}, false}}) {
    EXPECT_EQ(c.context.hasUnresolvedBlockers(), c.unresolved);
  }
  TaskLinkContext context{{s("done")}, {}};
  // The empty list is written as [] and not left out.
  EXPECT_EQ(platform::json::encode(context),
            R"({"blockedBy":[{"id":"VT-0001","title":"t","state":"done"}],"blocks":[]})");
  EXPECT_EQ(platform::json::decode<TaskLinkContext>(platform::json::encode(context)), context);
}

TEST(TaskLinkTypeTest, DecodesOnlyExactNames) {
  // The raw string includes the quotes, since the input has to be a complete JSON string.
  EXPECT_EQ(platform::json::decode<TaskLinkType>(R"("blocks")"), TaskLinkType::blocks);
  EXPECT_EQ(platform::json::decode<TaskLinkType>(R"("blockedBy")"), TaskLinkType::blockedBy);
  EXPECT_EQ(decodingErrorOf([] { platform::json::decode<TaskLinkType>(R"("BlockedBy")"); }).kind(),
            Kind::dataCorrupted);
}

TEST(WorkLogEntryTest, StatisticsAreOptionalAndNested) {
  // The same moment that the expected texts below spell out.
  auto t = platform::time::fromUnixSeconds(1740821400);
  WorkLogEntry bare{t, "did it", std::nullopt};
  // Unset statistics leave no key behind, and a null one, further down, reads back as unset.
  EXPECT_EQ(platform::json::encode(bare), R"({"timestamp":"2025-03-01T09:30:00Z","summary":"did it"})");
  EXPECT_EQ(platform::json::decode<WorkLogEntry>(platform::json::encode(bare)), bare);
  WorkLogEntry full{t, "did it", GitStats{{"a"}, 1, 2}};
  EXPECT_EQ(platform::json::encode(full), R"({"timestamp":"2025-03-01T09:30:00Z","summary":"did it",)"
                                          R"("gitStats":{"filesChanged":["a"],"insertions":1,"deletions":2}})");
  EXPECT_EQ(platform::json::decode<WorkLogEntry>(
                R"({"timestamp":"2025-03-01T09:30:00Z","summary":"x","gitStats":null})")
                .gitStats,
            std::nullopt);

  struct Case {
    std::string json;
    Kind kind;
    std::string path;
  };
  // Errors inside the statistics carry the outer key in their path. "1" is a string, hence a
  // typeMismatch; 1.5 is a number, but no whole one, hence dataCorrupted.
  for (const auto& c : {
           Case{R"({"timestamp":"2025-03-01T09:30:00Z"})", Kind::keyNotFound, "summary"},
           Case{R"({"timestamp":"2025-03-01T09:30:00Z","summary":"x","gitStats":{"filesChanged":[],"insertions":1}})",
                Kind::keyNotFound, "gitStats.deletions"},
           Case{R"({"timestamp":"2025-03-01T09:30:00Z","summary":"x",)"
                R"("gitStats":{"filesChanged":[],"insertions":"1","deletions":0}})",
                Kind::typeMismatch, "gitStats.insertions"},
           Case{R"({"timestamp":"2025-03-01T09:30:00Z","summary":"x",)"
                R"("gitStats":{"filesChanged":[],"insertions":1.5,"deletions":0}})",
                Kind::dataCorrupted, "gitStats.insertions"},
       }) {
    auto e = decodingErrorOf([&] { platform::json::decode<WorkLogEntry>(c.json); });
    EXPECT_EQ(e.kind(), c.kind) << c.json;
    EXPECT_EQ(e.path(), c.path) << c.json;
  }
}

TEST(BugTaskTest, MinimalObjectGetsDefaultsAndWritesTenKeys) {
  // Null is treated as absent for each of these optional keys.
  auto task = platform::json::decode<BugTask>(
      R"({"id":"VT-0001","title":"Login fix","body":"b","source":"cli","state":"captured","originalBody":null,)"
      R"("type":null,"isTodayMustFinish":null,"isAutoExecutable":null,"workLog":null,"priority":null})");
  EXPECT_EQ(task.originalBody(), "b");
  EXPECT_EQ(task.type(), TaskType::bug); // inferred: the title holds "fix"
  EXPECT_FALSE(task.isTodayMustFinish);
  EXPECT_FALSE(task.isAutoExecutable);
  EXPECT_TRUE(task.workLog.empty());
  // The priority has no default: it stays unset and is missing from the output, while the other
  // defaults are written out.
  EXPECT_EQ(platform::json::encode(task, {.sortedKeys = true}),
            R"({"body":"b","id":"VT-0001","isAutoExecutable":false,"isTodayMustFinish":false,"originalBody":"b",)"
            R"("source":"cli","state":"captured","title":"Login fix","type":"bug","workLog":[]})");

  // The same title as above, but the given type wins over the one inferred from "fix".
  auto typed = platform::json::decode<BugTask>(
      R"({"id":"VT-0001","title":"Login fix","body":"b","source":"cli","state":"captured","type":"task",)"
      R"("priority":2,"executionSource":"ai_confirmed"})");
  EXPECT_EQ(typed.type(), TaskType::task);
  EXPECT_EQ(typed.priority, Priority::p2);
  EXPECT_FALSE(typed.isAutoExecutable) << "not derived from the execution source";
  EXPECT_EQ(platform::json::decode<BugTask>(platform::json::encode(typed)), typed);
}

TEST(BugTaskTest, WritesEveryFieldInTableOrder) {
  auto t = platform::time::fromUnixSeconds(1740821400);
  // Sets each optional field, so that the text below shows the place of every key. Designated
  // initializers have to follow the declaration order of the struct they fill.
  BugTask task({.id = TaskID("VT-0009"),
                .title = "t",
                .body = "b",
                .originalBody = "o",
                .source = "cli",
                .type = TaskType::task,
                .state = TaskState::running,
                .repoPath = "/repo",
                .branch = "main",
                .relatedFiles = std::vector<std::string>{"a.cpp"},
                .logs = "log",
                .priority = Priority::p1,
                .isTodayMustFinish = true,
                .isAutoExecutable = true,
                .executionSource = TaskExecutionSource::aiRecommended,
                .workLog = {WorkLogEntry{t, "w", std::nullopt}}});
  // Written without sorting, so the key order is part of what is compared. The priority appears as
  // a number, the execution source as a snake-case name.
  EXPECT_EQ(platform::json::encode(task),
            R"({"id":"VT-0009","title":"t","body":"b","originalBody":"o","source":"cli","type":"task",)"
            R"("state":"running","repoPath":"/repo","branch":"main","relatedFiles":["a.cpp"],"logs":"log",)"
            R"("priority":1,"isTodayMustFinish":true,"isAutoExecutable":true,"executionSource":"ai_recommended",)"
            R"("workLog":[{"timestamp":"2025-03-01T09:30:00Z","summary":"w"}]})");
  EXPECT_EQ(platform::json::decode<BugTask>(platform::json::encode(task)), task);
}

TEST(BugTaskTest, RejectsBadValues) {
  // Left open for the one bad key that each case appends. The last case drops "state" and
  // therefore needs an object of its own.
  const std::string head = R"({"id":"VT-0001","title":"t","body":"b","source":"s","state":"queued",)";
  // The last text is wrapped in std::string because the pairs in the list must have one common
  // type, and head + "..." already yields a std::string.
  for (auto [json, kind] :
       {std::pair{head + R"("priority":4})", Kind::dataCorrupted},
        std::pair{head + R"("priority":"p2"})", Kind::typeMismatch},
        std::pair{head + R"("type":"feature"})", Kind::dataCorrupted},
        std::pair{head + R"("executionSource":"ai"})", Kind::dataCorrupted},
        std::pair{head + R"("isTodayMustFinish":"yes"})", Kind::typeMismatch},
        std::pair{std::string(R"({"id":"VT-0001","title":"t","body":"b","source":"s"})"), Kind::keyNotFound}}) {
    EXPECT_EQ(decodingErrorOf([&] { platform::json::decode<BugTask>(json); }).kind(), kind) << json;
  }
  // The rest of the object is valid, so the lower-case prefix alone causes the error, which has
  // the same separate type as for events.
  EXPECT_THROW(platform::json::decode<BugTask>(
                   R"({"id":"vt-0001","title":"t","body":"b","source":"s","state":"queued"})"),
               TaskIDError);
}

} // namespace
} // namespace vorantide::core
