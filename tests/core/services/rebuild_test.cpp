#include "service_fixture.h"

#include "core/ledger/day_files.h"
#include "core/services/projection_replay.h"
#include "platform/json/decoding_error.h"
#include "platform/sqlite/database_error.h"

#include <gmock/gmock.h>

#include <sys/stat.h>

#include <functional>

namespace vorantide::core::service_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::int64_t kJan1 = 1'735'725'600; // 2025-01-01T10:00:00Z
constexpr std::int64_t kJan2 = kJan1 + 86'400;

Event created(const std::string& id, std::int64_t time) {
  return Event::TaskCreated{.taskID = TaskID(id),
                            .title = "Task " + id,
                            .body = "",
                            .source = "ledger",
                            .project = "default",
                            .timestamp = at(time)};
}

template <class E>
bool holds(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

class RebuildTest : public ServiceTest {
protected:
  std::vector<std::string> taskIDs() {
    std::vector<std::string> out;
    for (const auto& task : service().listTasks(std::nullopt, std::nullopt)) out.push_back(task.id);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(RebuildTest, ReplaysDayFilesInNameOrderAndReplacesTheProjection) {
  add("Only in the old projection");
  fs::remove_all(eventsDir());
  Event started = Event::TaskStarted{TaskID("VT-0001"), at(kJan2)};
  // Started before created in time but after it in file order: file order decides.
  writeFile(eventsDir() / "2025-01-02.jsonl", line(created("VT-0002", kJan2 - 7'200)) + line(started));
  writeFile(eventsDir() / "2025-01-01.jsonl", "\n" + line(created("VT-0001", kJan1)) + "\n");
  writeFile(eventsDir() / "notes.txt", "not events\n");
  writeFile(eventsDir() / "2025-01-03.JSONL", "not events either\n");
  writeFile(eventsDir() / "archive" / "2024-12-31.jsonl", "subdirectories are not read\n");

  service().rebuildProjection();

  EXPECT_THAT(taskIDs(), ElementsAre("VT-0001", "VT-0002"));
  EXPECT_EQ(row(TaskID("VT-0001")).state, "running");
  EXPECT_EQ(row(TaskID("VT-0001")).updatedAt, at(kJan2));
  EXPECT_FALSE(fs::exists(lockPath()));
}

// A line that is no event, or an event the projection refuses, stops the replay with its error;
// what came before it is kept and nothing after it is applied, however the events are cut into
// transactions.
TEST_F(RebuildTest, AFailingLineKeepsExactlyTheEventsBeforeIt) {
  using platform::json::DecodingError;
  using platform::sqlite::DatabaseError;
  struct Case {
    const char* name;
    std::string badLine;
    bool (*expectedError)(std::exception_ptr);
  };
  const Case cases[] = {
      {"a line of one blank", " ", holds<DecodingError>},
      {"text that is not JSON", "{\"type\":", holds<DecodingError>},
      {"an unknown event type", R"({"taskID":"VT-0003","timestamp":"2025-01-01T12:00:00Z","type":"task_exploded"})",
       holds<DecodingError>},
      {"a malformed task id", R"({"taskID":"VT-3","timestamp":"2025-01-01T12:00:00Z","type":"task_reset"})",
       holds<TaskIDError>},
      {"a work log for a task without a row",
       line(Event::WorkLogRecorded{TaskID("VT-0099"), WorkLogEntry{at(kJan1), "x", std::nullopt}, at(kJan1)}),
       holds<DatabaseError>},
      {"a second creation of one id", line(created("VT-0001", kJan1 + 60)), holds<DatabaseError>},
  };
  const std::string before = line(created("VT-0001", kJan1)) + line(created("VT-0002", kJan1 + 1)) +
                             line(Event::TaskStarted{TaskID("VT-0002"), at(kJan1 + 2)});
  const std::string after = line(created("VT-0003", kJan1 + 3));

  for (const auto& c : cases) {
    for (std::size_t perTransaction : {1u, 2u, 3u, 10'000u}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(perTransaction) + " per transaction");
      fs::remove_all(eventsDir());
      writeFile(eventsDir() / "2025-01-01.jsonl", before + c.badLine + "\n" + after);
      writeFile(eventsDir() / "2025-01-02.jsonl", line(created("VT-0004", kJan2)));

      std::exception_ptr error;
      try {
        ProjectionReplay::rebuild(projection(), eventsDir(), perTransaction);
      } catch (...) {
        error = std::current_exception();
      }
      ASSERT_TRUE(error);
      EXPECT_TRUE(c.expectedError(error));
      EXPECT_THAT(taskIDs(), ElementsAre("VT-0001", "VT-0002"));
      EXPECT_EQ(row(TaskID("VT-0002")).state, "running");
      EXPECT_EQ(scalar(projection(), "SELECT COUNT(*) FROM work_logs"), "0") << "the failing event left nothing";
    }
  }

  // Through the service: the same outcome, and the lock is released.
  EXPECT_THROW(service().rebuildProjection(), platform::sqlite::DatabaseError);
  EXPECT_THAT(taskIDs(), ElementsAre("VT-0001", "VT-0002"));
  EXPECT_FALSE(fs::exists(lockPath()));
}

TEST_F(RebuildTest, LinesEndingInACarriageReturnAreStillEvents) {
  fs::remove_all(eventsDir());
  std::string crlf = line(created("VT-0001", kJan1));
  crlf.insert(crlf.size() - 1, "\r");
  writeFile(eventsDir() / "2025-01-01.jsonl", crlf);
  service().rebuildProjection();
  EXPECT_THAT(taskIDs(), ElementsAre("VT-0001"));
}

// A FIFO named like a day file would block a plain open until a writer came; it is refused, as
// the import refuses it.
TEST_F(RebuildTest, ADayFileThatIsNoRegularFileIsRefusedWithoutWaiting) {
  fs::remove_all(eventsDir());
  writeFile(eventsDir() / "2025-01-01.jsonl", line(created("VT-0001", kJan1)));
  ASSERT_EQ(::mkfifo((eventsDir() / "2025-01-02.jsonl").c_str(), 0600), 0);
  try {
    service().rebuildProjection();
    FAIL() << "expected a file error";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::make_error_code(std::errc::invalid_argument));
    EXPECT_EQ(e.path1(), eventsDir() / "2025-01-02.jsonl");
  }
  EXPECT_THAT(taskIDs(), ElementsAre("VT-0001"));
}

TEST_F(RebuildTest, AFileThatIsNotUTF8IsRefusedWhole) {
  fs::remove_all(eventsDir());
  writeFile(eventsDir() / "2025-01-01.jsonl", line(created("VT-0001", kJan1)));
  writeFile(eventsDir() / "2025-01-02.jsonl", line(created("VT-0002", kJan2)) + "{\"title\":\"\xff\"}\n");
  try {
    service().rebuildProjection();
    FAIL() << "expected a file error";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::make_error_code(std::errc::illegal_byte_sequence));
    EXPECT_EQ(e.path1(), eventsDir() / "2025-01-02.jsonl");
  }
  EXPECT_THAT(taskIDs(), ElementsAre("VT-0001"));
}

TEST_F(RebuildTest, WithoutAnEventsDirectoryTheProjectionIsLeftEmpty) {
  add("A");
  fs::remove_all(eventsDir());
  EXPECT_THROW(service().rebuildProjection(), fs::filesystem_error);
  EXPECT_THAT(taskIDs(), IsEmpty());
  EXPECT_FALSE(fs::exists(lockPath()));
}

TEST_F(RebuildTest, RowIdsContinueAfterTheHighestEverUsed) {
  TaskID a = add("A");
  service().submitForConfirmation(a, "plan", {});
  service().recordWorkLog(a, WorkLogEntry{at(kJan1), "work", std::nullopt});
  service().rebuildProjection();
  EXPECT_EQ(scalar(projection(), "SELECT id FROM confirmations"), "2");
  EXPECT_EQ(scalar(projection(), "SELECT id FROM work_logs"), "2");
}

// The writer of a ledger line changes what it cannot write: bytes that are not UTF-8 become
// U+FFFD and dates lose their fraction of a second. The live rows must be those of the line, or a
// rebuild would change them.
TEST_F(RebuildTest, TheLiveProjectionHoldsWhatTheLedgerLinesSay) {
  const std::string invalid = "caf\xff \xc3(";
  const std::string replaced = "caf\xEF\xBF\xBD \xEF\xBF\xBD(";
  TaskID a = add("title " + invalid, {.body = invalid, .source = invalid, .project = invalid, .creator = invalid});
  TaskID b = add("plain");
  service().updateTaskBody(b, invalid);
  service().submitForConfirmation(b, invalid, {"ok", invalid});
  service().rejectConfirmation(b, invalid);
  service().recordWorkLog(a,
                          WorkLogEntry{at(kJan1) + std::chrono::milliseconds(750), invalid, GitStats{{invalid}, 1, 2}});
  service().linkSession(b, invalid);

  EXPECT_EQ(row(a).title, "title " + replaced);
  EXPECT_EQ(row(a).creator, replaced);
  EXPECT_EQ(row(b).body, replaced);
  const std::string live = dumpProjection(projection());
  service().rebuildProjection();
  EXPECT_EQ(dumpProjection(projection()), live);
}

TEST_F(RebuildTest, ALedgerSpanningManyTransactionsRebuildsToTheLiveProjection) {
  // Enough events for several transactions of the smallest size, made through the service.
  std::vector<TaskID> ids;
  for (int i = 0; i < 12; ++i) {
    ids.push_back(add("Task " + std::to_string(i),
                      {.blockedBy = ids.empty() ? std::vector<TaskID>{} : std::vector<TaskID>{ids.back()}}));
    service().submitForConfirmation(ids.back(), "plan " + std::to_string(i), {"a"});
    service().recordWorkLog(ids.back(), WorkLogEntry{at(kJan1 + i), "log", GitStats{{"f"}, i, 0}});
    if (i % 3 == 0) service().approveConfirmation(ids.back());
  }
  const std::string live = dumpProjection(projection());
  for (std::size_t perTransaction : {1u, 5u, 10'000u}) {
    ProjectionReplay::rebuild(projection(), eventsDir(), perTransaction);
    EXPECT_EQ(dumpProjection(projection()), live) << perTransaction;
  }
}

} // namespace
} // namespace vorantide::core::service_test

namespace vorantide::core::service_test {
namespace {

// Events are decoded a batch ahead of the transaction that applies them. Over a ledger of every
// kind of change, with a line that is no event put in at several places, the rebuild ends with
// the projection the live service had after the lines before that one, and with the error the
// line itself gives, however many events a transaction holds.
TEST_F(RebuildTest, DecodingAheadRebuildsTheLiveProjectionAndStopsAtABadLine) {
  struct Step {
    std::size_t lines; // ledger lines so far
    std::string projection;
  };
  std::vector<Step> steps;
  auto ledgerText = [&] {
    std::string text;
    for (const auto& file : listDayFiles(eventsDir())) text += readFile(file);
    return text;
  };
  auto record = [&] {
    std::string text = ledgerText();
    steps.push_back(
        {static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), dumpProjection(projection())});
  };
  record();
  std::vector<TaskID> ids;
  for (int i = 0; i < 8; ++i) {
    AddTaskRequest request{.body = "body " + std::to_string(i), .project = i % 2 ? "web" : "default"};
    if (i % 3 == 1) request.blockedBy = {ids.back()}; // a task already completed
    ids.push_back(add("Task " + std::to_string(i), request));
    record();
    TaskID id = ids.back();
    service().startTask(id);
    if (i >= 2) service().linkTasks(id, TaskLinkType::blockedBy, ids[i - 2]);
    if (i % 4 == 0 && i >= 2) service().unlinkTasks(id, TaskLinkType::blockedBy, ids[i - 2]);
    service().submitForConfirmation(id, "plan " + std::to_string(i), {"a", "b"});
    record();
    if (i % 2) {
      service().approveConfirmation(id);
    } else {
      service().rejectConfirmation(id, "not yet");
    }
    service().recordWorkLog(id, WorkLogEntry{at(kJan1 + i), "log " + std::to_string(i), GitStats{{"f"}, i, 1}});
    record();
    service().updateTaskBody(id, "new body");
    service().updateTaskPriority(id, Priority::p1);
    service().setTodayTag(id);
    service().linkSession(id, "session-" + std::to_string(i));
    if (i % 3 == 0) service().completeTask(id, "done");
    if (i % 3 == 1) service().pauseTask(id, "wait");
    record();
  }
  const std::string ledger = ledgerText();
  ASSERT_GT(steps.back().lines, 60u);
  const fs::path dayFile = listDayFiles(eventsDir()).front();
  ASSERT_EQ(listDayFiles(eventsDir()).size(), 1u);

  for (std::size_t perTransaction : {1u, 4u, 7u, 10'000u}) {
    SCOPED_TRACE(std::to_string(perTransaction) + " per transaction");
    writeFile(dayFile, ledger);
    ProjectionReplay::rebuild(projection(), eventsDir(), perTransaction);
    EXPECT_EQ(dumpProjection(projection()), steps.back().projection);

    for (std::size_t s : {std::size_t{0}, std::size_t{3}, steps.size() / 2, steps.size() - 2}) {
      const Step& step = steps[s];
      SCOPED_TRACE("a bad line after " + std::to_string(step.lines) + " lines");
      std::size_t cut = 0;
      for (std::size_t n = 0; n < step.lines; ++n) cut = ledger.find('\n', cut) + 1;
      const std::string bad = R"({"taskID":"VT-0001","timestamp":"2025-01-01T12:00:00Z","type":"task_exploded"})";
      std::string expected;
      try {
        decodeEvent(bad);
      } catch (const platform::json::DecodingError& e) {
        expected = e.what();
      }
      ASSERT_FALSE(expected.empty());
      writeFile(dayFile, ledger.substr(0, cut) + bad + "\n" + ledger.substr(cut));
      try {
        ProjectionReplay::rebuild(projection(), eventsDir(), perTransaction);
        ADD_FAILURE() << "the bad line was accepted";
      } catch (const platform::json::DecodingError& e) {
        // The decoder's own text, then where the line is: in a ledger of thousands of lines
        // the text alone would not find it.
        EXPECT_EQ(std::string(e.what()),
                  expected + " (line " + std::to_string(step.lines + 1) + " of " + dayFile.string() + ")");
      }
      EXPECT_EQ(dumpProjection(projection()), step.projection);
    }
  }
}

} // namespace
} // namespace vorantide::core::service_test
