/*
 * Runs ledger imports against a real PostgreSQL database and checks the rows they leave as well as
 * the counts or the error they end with. A test writes day files below the events directory of its
 * own temporary root, imports them through a client, then reads tasks and events back with SQL.
 * Tests that loop over cases share one database and one root, so each round begins with
 * resetLedger(). Two tests start the import without waiting for it, to watch it while it may be
 * blocked, and the last one sends it through a proxy that injects faults.
 */
#include "server/import/jsonl_event_importer.h"

#include "core/models/event_json.h"
#include "platform/pg/connection_error.h"
#include "server/database/projects_pg_fixture.h"
#include "server/import/import_error.h"
#include "support/pg_fault_proxy.h"

#include <libpq-fe.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorantide::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- ledger lines, written as a local tool would (keys in any order) ----

std::string created(const std::string& id, const std::string& extra = "",
                    const std::string& timestamp = "2025-01-02T10:00:00Z") {
  // The extra text is pasted in front of the timestamp key, so it must be empty or end in a comma,
  // as in "creator":"ann", with its trailing comma. Nothing is escaped, so ids and extras must
  // already be valid inside JSON.
  return R"({"type":"task_created","taskID":")" + id + R"(","title":"Title )" + id +
         R"(","body":"Body","source":"cli",)" + extra + R"("timestamp":")" + timestamp + R"("})";
}
std::string queued(const std::string& id, const std::string& timestamp = "2025-01-02T11:00:00Z") {
  return R"({"type":"task_queued","taskID":")" + id + R"(","timestamp":")" + timestamp + R"("})";
}
std::string completed(const std::string& id) {
  // Here the type is the last key, so the line decodes only if the decoder does not depend on
  // seeing the type first.
  return R"({"outcome":"shipped","taskID":")" + id + R"(","timestamp":"2025-01-03T09:00:00Z","type":"task_completed"})";
}
// The ending follows every element, the last one too, and an empty element becomes a blank line:
// {"a", "", "b"} gives "a\n\nb\n". A file without a final line feed has to be put together by
// hand.
std::string lines(const std::vector<std::string>& ls, const std::string& end = "\n") {
  std::string text;
  for (const auto& l : ls) text += l + end;
  return text;
}

// The reason the decoder gives for a line.
std::string decodeFailure(const std::string& line) {
  // Expected texts are taken from the decoder at run time, so the cases pin the importer's prefix
  // and line number but not the decoder's wording. For a line that decodes, the result is
  // "decoded", which then does not match an import error.
  try {
    core::decodeEvent(line);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "decoded";
}

class JSONLEventImporterPgTest : public testing::ProjectsPgFixture {
protected:
  void SetUp() override {
    ProjectsPgFixture::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // looked for here. On this path root_ stays empty.
    if (IsSkipped() || HasFatalFailure()) return;
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and
    // afterwards the string holds the real directory name.
    std::string pattern = (fs::temp_directory_path() / "vorantide-ledger-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped early, and then there is no directory to remove.
    if (!root_.empty()) fs::remove_all(root_);
    ProjectsPgFixture::TearDown();
  }

  fs::path events() const { return root_ / "events"; }
  // Creates the events directory on first use, so a case that writes no file has none. Binary mode
  // keeps "\r\n" and invalid bytes exactly as given.
  void write(const std::string& name, const std::string& content) const {
    fs::create_directories(events());
    std::ofstream(events() / name, std::ios::binary) << content;
  }
  // Clears both sides: files left from one case would be imported by the next, and left tasks
  // would collide with its task ids. Restarting the identities makes event ids begin at 1 again.
  void resetLedger() const {
    fs::remove_all(events());
    exec("TRUNCATE tasks, events RESTART IDENTITY CASCADE");
  }

  ImportResult importLedger(JSONLEventImporter::Options options = {}) {
    JSONLEventImporter importer(client(), options);
    return run(importer.importLedger(root_));
  }
  // The text of the error the import ends with; "" when it succeeds.
  std::string importFailure(JSONLEventImporter::Options options = {}) {
    try {
      importLedger(options);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // "<source>:<sequence>:<type>:<task>" of every event, in id order.
  std::string storedEvents() const {
    // concat_ws leaves out NULL arguments, so an event without an import source would show up as a
    // shorter entry. With no events the aggregate is NULL, which the cases expect to read as "".
    return scalar("SELECT string_agg(concat_ws(':', import_source, import_sequence, event_type, task_id), ' ' "
                  "ORDER BY id) FROM events");
  }

  fs::path root_;
};

// The sequence runs on across files: 2025-01-02.jsonl holds three events, so the first one of
// 2025-01-10.jsonl gets number 4. When a line fails, the lines before it stay stored and nothing
// after it is read into the table.
TEST_F(JSONLEventImporterPgTest, ImportsDayFilesInOrderAndStopsAtABadLine) {
  // Well-formed JSON with all the usual keys, so it is the unknown type that makes it fail and not
  // the syntax.
  const std::string bad = R"({"type":"task_exploded","taskID":"VT-0001","timestamp":"2025-01-02T10:00:00Z"})";
  struct Case {
    std::string name;
    std::map<std::string, std::string> files; // no events directory at all when empty
    std::string result;                       // "events/files", or the error's text
    std::string stored;
  };
  // Error numbers and stored sequences count differently. In "a blank line does not count" the bad
  // line is the third physical line of b.jsonl and would be the third event overall, yet it is
  // reported as b.jsonl:2, because the number counts the non-blank lines of its own file. A line
  // of two spaces is not blank in this sense and goes to the decoder.
  const std::vector<Case> cases = {
      {"empty events directory", {{"", ""}}, "0/0", ""},
      {"empty and blank files count as files", {{"a.jsonl", ""}, {"b.jsonl", "\n\r\n\n"}}, "0/2", ""},
      {"only lower-case .jsonl, by name, numbered across files",
       {{"2025-01-10.jsonl", lines({queued("VT-0001"), queued("VT-0002")})},
        {"2025-01-02.jsonl", lines({created("VT-0001"), created("VT-0002"), queued("VT-0001")})},
        {"2025-01-05.JSONL", lines({queued("VT-0003")})},
        {"notes.txt", lines({queued("VT-0004")})}},
       "5/2",
       "2025-01-02.jsonl:1:task_created:VT-0001 2025-01-02.jsonl:2:task_created:VT-0002 "
       "2025-01-02.jsonl:3:task_queued:VT-0001 2025-01-10.jsonl:4:task_queued:VT-0001 "
       "2025-01-10.jsonl:5:task_queued:VT-0002"},
      {"CRLF and blank lines",
       {{"d.jsonl", "\r\n" + lines({created("VT-0001"), "", queued("VT-0001")}, "\r\n")}},
       "2/1",
       "d.jsonl:1:task_created:VT-0001 d.jsonl:2:task_queued:VT-0001"},
      {"a hidden file whose last line has no line feed",
       {{".late.jsonl", created("VT-0001") + "\r\n" + queued("VT-0001")}},
       "2/1",
       ".late.jsonl:1:task_created:VT-0001 .late.jsonl:2:task_queued:VT-0001"},
      {"a line of blanks is a line",
       {{"d.jsonl", lines({queued("VT-0001"), "  ", queued("VT-0002")})}},
       "Invalid event at d.jsonl:2 - " + decodeFailure("  "),
       "d.jsonl:1:task_queued:VT-0001"},
      {"a blank line does not count",
       {{"a.jsonl", lines({created("VT-0001")})}, {"b.jsonl", lines({queued("VT-0001"), "", bad, queued("VT-0001")})}},
       "Invalid event at b.jsonl:2 - " + decodeFailure(bad),
       "a.jsonl:1:task_created:VT-0001 b.jsonl:2:task_queued:VT-0001"},
      {"malformed task id",
       {{"a.jsonl", lines({queued("VT-1")})}},
       "Invalid event at a.jsonl:1 - " + decodeFailure(queued("VT-1")),
       ""},
      {"no events directory", {}, "Ledger not found at " + events().string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetLedger();
    for (const auto& [name, content] : c.files) {
      // An entry with an empty name makes the bare events directory, which is a different case
      // from an empty map, where the directory does not exist and the import fails.
      if (name.empty())
        fs::create_directories(events());
      else
        write(name, content);
    }
    std::string result;
    try {
      // Counts and error text go into the same string, so one comparison also catches an import
      // that succeeds where it should fail, or the other way round.
      ImportResult r = importLedger();
      result = std::to_string(r.importedEvents) + "/" + std::to_string(r.importedFiles);
    } catch (const std::exception& e) {
      result = e.what();
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(storedEvents(), c.stored);
  }
}

// VT-0001 is completed in the last line, yet its row must still be "captured" with no done_at:
// only the creation touches the tasks table. VT-0001 also shows the defaults, with priority 2,
// project vorantide, type task and the original body equal to the body, while VT-0002 sets each of
// these itself.
TEST_F(JSONLEventImporterPgTest, TaskCreatedWritesTheTaskRowAndLaterEventsOnlyTheirEvent) {
  write("2025-01-02.jsonl", lines({created("VT-0001", R"("creator":"ann","assignee":"bob",)"),
                                   created("VT-0002",
                                           R"("originalBody":"Orig","taskType":"bug","priority":0,"project":"p",)"
                                           R"("isAutoExecutable":true,"executionSource":"ai_confirmed",)",
                                           "2025-01-02T12:30:45Z"),
                                   completed("VT-0001")}));
  EXPECT_EQ(importLedger(), (ImportResult{.importedEvents = 3, .importedFiles = 1}));

  // Nullable columns are turned into '-' because concat_ws would drop a NULL and shift the columns
  // after it.
  EXPECT_EQ(scalar("SELECT string_agg(concat_ws('|', id, title, body, original_body, state, priority, project, "
                   "source, task_type, is_auto_executable, coalesce(execution_source, '-'), coalesce(creator, '-'), "
                   "coalesce(assignee, '-'), created_at = updated_at, to_char(created_at AT TIME ZONE 'UTC', "
                   "'YYYY-MM-DD HH24:MI:SS'), coalesce(done_at::text, '-')), ' ' ORDER BY id) FROM tasks"),
            "VT-0001|Title VT-0001|Body|Body|captured|2|vorantide|cli|task|f|-|-|-|t|2025-01-02 10:00:00|- "
            "VT-0002|Title VT-0002|Body|Orig|captured|0|p|cli|bug|t|ai_confirmed|-|-|t|2025-01-02 12:30:45|-");

  // The payload is the event written anew: defaults filled in, creator and assignee kept.
  EXPECT_EQ(scalar("SELECT payload = '{\"type\":\"task_created\",\"taskID\":\"VT-0001\",\"title\":\"Title VT-0001\","
                   "\"body\":\"Body\",\"originalBody\":\"Body\",\"source\":\"cli\",\"taskType\":\"task\","
                   "\"priority\":2,\"project\":\"vorantide\",\"isAutoExecutable\":false,\"creator\":\"ann\","
                   "\"assignee\":\"bob\",\"timestamp\":\"2025-01-02T10:00:00Z\"}'::jsonb FROM events WHERE id = 1"),
            "t");
  // Event times come from the ledger lines, not from the moment of the import, and imported events
  // belong to no device.
  EXPECT_EQ(scalar("SELECT string_agg(concat_ws('|', to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), "
                   "device_id IS NULL), ' ' ORDER BY id) FROM events"),
            "2025-01-02 10:00:00|t 2025-01-02 12:30:45|t 2025-01-03 09:00:00|t");
}

// A second import of the same ledger stops at the first task that exists, and the failing line
// leaves no event behind, however the lines are batched.
TEST_F(JSONLEventImporterPgTest, ReimportStopsAtTheFirstExistingTaskWithNothingHalfWritten) {
  const std::string ledger =
      lines({queued("VT-0009"), queued("VT-0009"), queued("VT-0009"), created("VT-0001"), queued("VT-0001")});
  for (std::size_t batchLines : {1000u, 2u, 1u}) {
    SCOPED_TRACE(batchLines);
    resetLedger();
    write("2025-01-02.jsonl", ledger);
    JSONLEventImporter::Options options{.batchLines = batchLines};
    EXPECT_EQ(importLedger(options), (ImportResult{.importedEvents = 5, .importedFiles = 1}));
    EXPECT_EQ(importFailure(options), "Invalid event at 2025-01-02.jsonl:4 - ERROR: duplicate key value violates "
                                      "unique constraint \"tasks_pkey\" (SQLSTATE 23505)");
    EXPECT_EQ(scalar("SELECT string_agg(import_sequence::text, ',' ORDER BY id) FROM events"), "1,2,3,4,5,1,2,3");
    EXPECT_EQ(scalar("SELECT count(*) FROM tasks"), "1");
  }
}

TEST_F(JSONLEventImporterPgTest, ATaskCreatedTwiceInOneFileKeepsTheLinesBeforeIt) {
  write("a.jsonl",
        lines({created("VT-0001"), queued("VT-0001"), created("VT-0002"), created("VT-0001"), queued("VT-0002")}));
  EXPECT_EQ(importFailure(), "Invalid event at a.jsonl:4 - ERROR: duplicate key value violates unique constraint "
                             "\"tasks_pkey\" (SQLSTATE 23505)");
  EXPECT_EQ(storedEvents(), "a.jsonl:1:task_created:VT-0001 a.jsonl:2:task_queued:VT-0001 "
                            "a.jsonl:3:task_created:VT-0002");
  EXPECT_EQ(scalar("SELECT string_agg(id, ',' ORDER BY id) FROM tasks"), "VT-0001,VT-0002");
}

// Each line's rows are written under the event-append lock, so an import waits for a writer that
// holds it, and its events get ids only after that writer's.
TEST_F(JSONLEventImporterPgTest, WritesUnderTheEventAppendLock) {
  write("a.jsonl", lines({created("VT-0001")}));
  // The lock is held by a separate libpq session, because a session does not wait for an advisory
  // lock that it holds itself.
  PGconn* holder = PQconnectdb(db().url().c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  PQclear(PQexec(holder, "BEGIN"));
  // This lock lasts until its transaction ends. Without the BEGIN above, it would be released as
  // soon as this statement finished. The key must be the one the importer uses, and it shows up as
  // objid in the pg_locks query below.
  PQclear(PQexec(holder, "SELECT pg_advisory_xact_lock(48435)"));

  JSONLEventImporter importer(client());
  auto pending = start(importer.importLedger(root_));
  // Wait until the import queues behind the held lock.
  const std::string waiting = "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = 48435 AND NOT "
                              "granted AND database = (SELECT oid FROM pg_database WHERE datname = current_database())";
  // The wait ends when pg_locks shows one ungranted request in this database. If the import
  // finishes first, the assertion stops the test, which would otherwise poll for ever.
  while (scalar(waiting) != "1") {
    ASSERT_NE(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::ready) << "did not wait";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM events"), "0");
  PQclear(PQexec(holder, "COMMIT"));
  EXPECT_EQ(pending.get(), (ImportResult{.importedEvents = 1, .importedFiles = 1}));
  PQfinish(holder);
}

// The bad entry is the middle one of three days. The day before must stay stored, the day after
// must not be imported, and the error must carry the path of the bad entry.
TEST_F(JSONLEventImporterPgTest, UnreadableFilesFailWithTheFileSystemErrorAfterKeepingEarlierFiles) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make; // makes "2025-01-03.jsonl"
    std::string error;                         // part of the error's text
  };
  const std::vector<Case> cases = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }, "not a regular file"},
      {"over 256 MiB",
       [](const fs::path& p) {
         // resize_file works on an existing file only, so an empty one is created first.
         std::ofstream(p, std::ios::binary).flush();
         // 256 * 1024 * 1024 is 268435456, the limit named in the error, so this file is exactly
         // one byte too long.
         fs::resize_file(p, 256u * 1024u * 1024u + 1u); // sparse: nothing is written
       },
       "larger than 268435456 bytes"},
      {"not UTF-8", [](const fs::path& p) { std::ofstream(p, std::ios::binary) << queued("VT-0001") << "\xff\n"; },
       "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetLedger();
    write("2025-01-02.jsonl", lines({queued("VT-0001")}));
    c.make(events() / "2025-01-03.jsonl");
    write("2025-01-04.jsonl", lines({queued("VT-0001")}));

    JSONLEventImporter importer(client());
    auto pending = start(importer.importLedger(root_));
    // Opening a FIFO for reading blocks until a writer appears, so the wait has a limit and a hang
    // becomes a test failure.
    if (pending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // A reader stuck on the FIFO: give it a writer so that the test can end.
      int fd = ::open((events() / "2025-01-03.jsonl").c_str(), O_WRONLY | O_NONBLOCK);
      // With O_NONBLOCK, opening for writing fails at once when no reader is there, so there may
      // be no descriptor to close.
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "the import hung";
    }
    // get() rethrows what ended the import. Only a filesystem_error is accepted; another exception
    // type leaves the test body and fails it.
    try {
      pending.get();
      ADD_FAILURE() << "did not fail";
    } catch (const fs::filesystem_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      EXPECT_EQ(e.path1(), events() / "2025-01-03.jsonl");
    }
    EXPECT_EQ(storedEvents(), "2025-01-02.jsonl:1:task_queued:VT-0001");
  }
}

TEST_F(JSONLEventImporterPgTest, AnEventsPathThatIsNoDirectoryWritesNothing) {
  fs::create_directories(root_);
  // A regular file stands where the directory should be. Unlike a missing directory, this must
  // surface as a filesystem_error.
  std::ofstream(events()) << queued("VT-0001") << "\n";
  EXPECT_THROW(importLedger(), fs::filesystem_error);
  EXPECT_EQ(scalar("SELECT count(*) FROM events"), "0");
}

// The database fails under a batch instead of refusing it: the import ends with the database's
// own error (no line is blamed), and no line is ever written twice, not even when the batch's
// COMMIT went out and nobody could learn whether it committed.
TEST_F(JSONLEventImporterPgTest, ADatabaseFaultEndsTheImportAsItselfWithNoLineWrittenTwice) {
  using Fault = vorantide::testing::PgFaultProxy::Fault;
  // Events that can be stored any number of times: only the importer keeps them from doubling.
  std::vector<std::string> ledger(30, queued("VT-0001"));
  struct Case {
    const char* what;
    std::function<void(vorantide::testing::PgFaultProxy&)> fault;
    const char* errorHolds; // in the error the import ends with
    int stored;             // events stored, each once
  };
  // In the first case the COMMIT reaches the server but its answer is lost, and the later question
  // about the transaction's outcome gets no reply either. All 30 events are stored all the same,
  // and a repeated batch would make 60. In the second case no session opens, so nothing is stored.
  const Case cases[] = {
      {"the batch committed and its outcome could not be learned",
       [](auto& proxy) {
         proxy.arm("COMMIT", Fault::cutAfterForward);
         proxy.armAlso("SELECT txid_status", Fault::dropUnanswered, 1000);
       },
       "transaction outcome unknown", 30},
      {"the database refuses every session", [](auto& proxy) { proxy.refuseNewSessions(true); }, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    resetLedger();
    write("2025-01-01.jsonl", lines(ledger));
    std::unique_ptr<vorantide::testing::PgFaultProxy> proxy = faultProxy();
    auto proxied =
        clientThrough(*proxy,
                      platform::pg::PoolOptions{.maxConnections = 2, .connectTimeout = 2s, .outcomeWait = 300ms});
    // The fault is set after the ledger is prepared and the client built, so it strikes the import
    // alone.
    c.fault(*proxy);
    std::string failure;
    bool blamedALine = false;
    try {
      JSONLEventImporter importer(*proxied);
      run(importer.importLedger(root_));
    } catch (const ImportError& e) {
      // Line errors need their own handler ahead of the general one, which would take them too and
      // leave blamedALine false.
      blamedALine = true;
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    EXPECT_FALSE(blamedALine) << failure;
    // The second case gives an empty errorHolds, which find() locates in any text, so this check
    // is the one that demands an error there.
    EXPECT_FALSE(failure.empty());
    EXPECT_NE(failure.find(c.errorHolds), std::string::npos) << failure;
    EXPECT_EQ(count("SELECT count(*) FROM events"), c.stored);
    // Read together with the row count: a batch sent twice would repeat its sequence numbers,
    // giving more rows than distinct numbers.
    EXPECT_EQ(count("SELECT count(DISTINCT import_sequence) FROM events"), c.stored);
    closeOnIo(proxied);
  }
}

} // namespace
} // namespace vorantide::server
