// The local task service beside raw SQLite and raw file writes doing the same work, in one run:
//
//   BM_ServiceAddTask/from:<n>  VorantideService::addTask on a ledger on disk whose projection
//                            already holds n tasks: duplicate check, lock file, next number,
//                            project list, one line appended, one write of the projection, lock
//                            removed (put back to n tasks every 500 additions, as the raw side is)
//   BM_RawAddTask            the bare cost of the same change: one row inserted with the sqlite3 C
//                            API in a BEGIN IMMEDIATE transaction, plus one line written to an
//                            O_APPEND descriptor and synced with fdatasync (opened and closed each
//                            time, as the ledger does),
//                            on a table of n rows like the service's
//   BM_RawAddTaskWithLockFile  the same plus a lock file made as the ledger makes it (temporary
//                            file written, linked into place, removed afterwards)
//   BM_ServiceRebuild/<mix>  VorantideService::rebuildProjection over a ledger of 100,000 events
//   BM_RawBulkInsert/<mix>   the rows that rebuild ends with, inserted with the C API into the
//                            emptied tables of a projection file in one transaction
//   BM_RawReplay             the reference for rebuild on the "rows" ledger: the reducer's own
//                            statements for each event, from events decoded (and values made)
//                            before timing, run with prepared C-API statements in transactions of
//                            the rebuild's size after the same emptying of the tables
//   BM_ReplayPerTransaction/<n>  a 2,000-event ledger replayed with n events per transaction: 1
//                            is one synced commit per event, what a rebuild cost before batching
//
// Both sides use files in the same temporary directory with the projection's settings: WAL
// journal, synchronous=FULL, foreign keys on. Two ledgers of 100,000 events:
//   rows       each event adds a row: 5,000 tasks, each with 10 work logs, 5 plans and 4 links
//              (100,000 final rows), so both sides write about the same number of rows
//   lifecycle  5,000 tasks through 20 events each (links, start, plan, approval, work logs,
//              field updates, completion): 35,000 final rows, most events only update a row

#include "core/ledger/day_files.h"
#include "core/models/event_json.h"
#include "core/projection/database.h"
#include "core/services/projection_replay.h"
#include "core/services/vorantide_service.h"
#include "platform/json/codec.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace vorantide;
namespace fs = std::filesystem;

namespace {

constexpr int kLedgerTasks = 5000;
constexpr std::int64_t kLedgerStart = 1'735'725'600; // 2025-01-01T10:00:00Z

// Removed at exit; never destroyed itself, so that the removal can still read it.
const fs::path& benchDirectory() {
  static const fs::path* dir = [] {
    std::string pattern = (fs::temp_directory_path() / "vorantide-service-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    auto* path = new fs::path(pattern);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(benchDirectory(), ignored);
    });
    return path;
  }();
  return *dir;
}

void check(int rc, int expected, sqlite3* db, const char* what) {
  if (rc != expected) throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// A raw connection to a projection file with the settings the service's connection has.
sqlite3* openRaw(const fs::path& file) {
  core::Database schema(file.string()); // creates and migrates, then closes with the object
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), SQLITE_OK, db, "open");
  sqlite3_busy_timeout(db, 5000);
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL", "PRAGMA foreign_keys = ON"}) {
    check(sqlite3_exec(db, pragma, nullptr, nullptr, nullptr), SQLITE_OK, db, pragma);
  }
  return db;
}

// --- addTask ------------------------------------------------------------------------------------

core::VorantideService freshService(const fs::path& projectRoot) {
  fs::remove_all(projectRoot.parent_path() / "vorantide-data");
  fs::create_directories(projectRoot);
  core::LedgerConfig::bootstrapSibling(projectRoot.string());
  return core::VorantideService::initialize(projectRoot, nullptr);
}

// addTask is measured on a table that already holds `from` tasks; after kAddWindow additions both
// sides are put back to that size the same way, while the timing is paused: the rows added are
// deleted through the connection in use and the day file they went to is removed. Then all dirty
// pages are written out (sync), so that no write-back of the reset, nor of the setup before the
// first window, lands in a timed fsync of either side. Reopening one side's files instead (as
// copying them back would) starts it on a new WAL file that has to grow again, and on a cold
// page cache, which the other side never pays.
constexpr int kAddWindow = 500;
constexpr int kAddFrom[] = {1000, 2000, 5000, 9000}; // the last window ends at 9,500 (numbers end at 9,999)

platform::time::Timestamp addTime() { return platform::time::floorToSecond(platform::time::now()); }

// Rows numbered above `from`, the ones a window added.
std::string trimStatement(int from) {
  return "DELETE FROM tasks WHERE id > '" + core::TaskID::generate(from).rawValue() + "'";
}

core::Event createdEvent(int n, platform::time::Timestamp t) {
  return core::Event::TaskCreated{.taskID = core::TaskID::generate(n),
                                  .title = "Task " + std::to_string(n),
                                  .body = "A body of moderate length for the task",
                                  .originalBody = "A body of moderate length for the task",
                                  .source = "bench",
                                  .project = "default",
                                  .timestamp = t};
}

void BM_ServiceAddTask(benchmark::State& state) {
  const int from = static_cast<int>(state.range(0));
  fs::path base = benchDirectory() / ("add-" + std::to_string(from));
  fs::path root = base / "work" / "proj";
  fs::remove_all(base);
  {
    // The starting table: a ledger of `from` tasks, replayed into the projection.
    auto service = freshService(root);
    std::ofstream day(fs::path(service.ledgerConfig().eventsDir()) / "2025-01-01.jsonl", std::ios::binary);
    auto t = platform::time::fromUnixSeconds(kLedgerStart);
    for (int n = 1; n <= from; ++n) day << core::encodeEventText(createdEvent(n, t), {.sortedKeys = true}) << '\n';
    day.close();
    service.rebuildProjection();
  }
  auto service = core::VorantideService::initialize(root, nullptr);
  const fs::path events = service.ledgerConfig().eventsDir();
  const fs::path startingDay = events / "2025-01-01.jsonl";
  const std::string trim = trimStatement(from);
  ::sync();
  int added = 0;
  for (auto _ : state) {
    if (added == kAddWindow) {
      state.PauseTiming();
      service.database().write([&](platform::sqlite::Connection& db) { db.execute(trim); });
      for (const auto& entry : fs::directory_iterator(events)) {
        if (entry.path() != startingDay) fs::remove(entry.path());
      }
      ::sync();
      added = 0;
      state.ResumeTiming();
    }
    ++added;
    auto id = service.addTask({.title = "Added " + std::to_string(added),
                               .body = "A body of moderate length for the task",
                               .source = "bench",
                               .priority = core::Priority::p2});
    benchmark::DoNotOptimize(id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServiceAddTask)
    ->ArgName("from")
    ->Arg(kAddFrom[0])
    ->Arg(kAddFrom[1])
    ->Arg(kAddFrom[2])
    ->Arg(kAddFrom[3])
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(3)
    ->UseRealTime();

constexpr const char* kRawTaskInsert =
    "INSERT INTO tasks (id, title, body, original_body, source, type, project, state, repo_path, branch, "
    "related_files, logs, priority, session_id, is_today_must_finish, is_auto_executable, execution_source, "
    "creator, assignee, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, 'task', 'default', 'captured', NULL, NULL, NULL, NULL, 2, NULL, 0, 0, NULL, NULL, NULL, "
    "?, ?)";

// The lock file as the ledger takes it: written whole to a temporary file, synced, linked into
// place; removed afterwards.
void takeAndDropLockFile(const fs::path& dir) {
  fs::path temp = dir / "lock.tmp", lock = dir / "lock";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  const char content[] = R"({"pid":1,"timestamp":1740000000.5})";
  if (fd < 0 || ::write(fd, content, sizeof content - 1) < 0 || ::close(fd) != 0 ||
      ::link(temp.c_str(), lock.c_str()) != 0 || ::unlink(temp.c_str()) != 0) {
    throw std::runtime_error("lock file");
  }
  ::unlink(lock.c_str());
}

void rawAddTask(benchmark::State& state, bool withLockFile) {
  const int from = static_cast<int>(state.range(0));
  fs::path dir = benchDirectory() / "raw-add";
  fs::remove_all(dir);
  fs::create_directories(dir);
  sqlite3* db = openRaw(dir / "projection.db");
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, kRawTaskInsert, -1, &insert, nullptr), SQLITE_OK, db, "prepare");
  auto insertRow = [&](const core::Event::TaskCreated& created) {
    std::string time = platform::time::formatSQLite(created.timestamp);
    auto text = [&](int i, const std::string& s) {
      sqlite3_bind_text(insert, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    };
    text(1, created.taskID.rawValue());
    text(2, created.title);
    text(3, created.body);
    text(4, *created.originalBody);
    text(5, created.source);
    text(6, time);
    text(7, time);
    check(sqlite3_step(insert), SQLITE_DONE, db, "insert");
    sqlite3_reset(insert);
  };
  // The starting table, as on the service's side.
  check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK, db, "begin");
  for (int n = 1; n <= from; ++n) {
    core::Event event = createdEvent(n, platform::time::fromUnixSeconds(kLedgerStart));
    insertRow(std::get<core::Event::TaskCreated>(event.value()));
  }
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK, db, "commit");
  const std::string trim = trimStatement(from);

  fs::path dayFile = dir / "2025-01-01.jsonl";
  ::sync();
  int added = 0;
  for (auto _ : state) {
    if (added == kAddWindow) {
      state.PauseTiming();
      check(sqlite3_exec(db, trim.c_str(), nullptr, nullptr, nullptr), SQLITE_OK, db, "delete");
      fs::remove(dayFile);
      ::sync();
      added = 0;
      state.ResumeTiming();
    }
    ++added;
    core::Event event = createdEvent(from + added, addTime());
    const auto& created = std::get<core::Event::TaskCreated>(event.value());
    std::string line = core::encodeEventText(event, {.sortedKeys = true}) + "\n";
    int fd = ::open(dayFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // Synced like the ledger's line: the service's reference has its durability.
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fdatasync(fd) != 0 ||
        ::close(fd) != 0) {
      state.SkipWithError("append failed");
      break;
    }

    if (withLockFile) takeAndDropLockFile(dir);
    check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK, db, "begin");
    insertRow(created);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK, db, "commit");
  }
  state.SetItemsProcessed(state.iterations());
  sqlite3_finalize(insert);
  sqlite3_close(db);
}
void BM_RawAddTask(benchmark::State& state) { rawAddTask(state, false); }
BENCHMARK(BM_RawAddTask)
    ->ArgName("from")
    ->Arg(kAddFrom[0])
    ->Arg(kAddFrom[1])
    ->Arg(kAddFrom[2])
    ->Arg(kAddFrom[3])
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(3)
    ->UseRealTime();

void BM_RawAddTaskWithLockFile(benchmark::State& state) { rawAddTask(state, true); }
BENCHMARK(BM_RawAddTaskWithLockFile)
    ->ArgName("from")
    ->Arg(kAddFrom[0])
    ->Arg(kAddFrom[1])
    ->Arg(kAddFrom[2])
    ->Arg(kAddFrom[3])
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(3)
    ->UseRealTime();

// --- Rebuild ------------------------------------------------------------------------------------

enum Mix { rows = 0, lifecycle = 1 };

core::TaskID idOf(int task) { return core::TaskID::generate(task); }

// The events of one task, all at one time; earlier tasks exist for its links.
void eventsOf(Mix mix, int task, platform::time::Timestamp t, std::vector<core::Event>& out) {
  using E = core::Event;
  core::TaskID id = idOf(task);
  out.push_back(E::TaskCreated{.taskID = id,
                               .title = "Task " + std::to_string(task),
                               .body = "A body of moderate length for task " + std::to_string(task),
                               .source = "bench",
                               .priority = static_cast<core::Priority>(task % 4),
                               .project = "default",
                               .timestamp = t});
  auto workLog = [&](int k) {
    return E::WorkLogRecorded{
        id, core::WorkLogEntry{t, "worked on step " + std::to_string(k), core::GitStats{{"src/a.cpp"}, k, 1}}, t};
  };
  auto link = [&](int back) { return E::TaskLinked{id, core::TaskLinkType::blockedBy, idOf(task - back), t}; };
  if (mix == rows) {
    for (int k = 0; k < 10; ++k) out.push_back(workLog(k));
    for (int k = 0; k < 5; ++k)
      out.push_back(E::TaskWaitingForConfirmation{id, "plan " + std::to_string(k), {"a", "b"}, t});
    for (int back = 1; back <= 4; ++back) out.push_back(task > back ? E(link(back)) : E(workLog(10 + back)));
    return;
  }
  for (int back = 1; back <= 2; ++back) out.push_back(task > back ? E(link(back)) : E(workLog(10 + back)));
  out.push_back(E::TaskQueued{id, t});
  out.push_back(E::TaskStarted{id, t});
  out.push_back(E::TaskWaitingForConfirmation{id, "the plan", {"a", "b"}, t});
  out.push_back(E::ConfirmationApproved{id, t});
  out.push_back(E::TaskContinuing{id, t});
  for (int k = 0; k < 3; ++k) out.push_back(workLog(k));
  out.push_back(E::TaskBodyUpdated{id, "An updated body", t});
  out.push_back(E::TaskPriorityUpdated{id, core::Priority::p1, t});
  out.push_back(E::TodayTagSet{id, t});
  out.push_back(E::TodayTagCleared{id, t});
  out.push_back(E::TaskSessionLinked{id, "stub-session-0000ABCD", t});
  out.push_back(E::TaskPRReady{id, "https://example.invalid/pr/1", t});
  out.push_back(E::TaskCompleted{id, "merged", t});
  out.push_back(E::TaskAssigneeUpdated{id, "zoe", t});
  out.push_back(E::TaskCreatorUpdated{id, "ann", t});
}

// One stored value, by SQLite's storage class.
struct Cell {
  int type = SQLITE_NULL;
  std::int64_t integer = 0;
  double real = 0;
  std::string text;
};
using Table = std::vector<std::vector<Cell>>;

struct Ledger {
  core::VorantideService service;
  std::size_t events = 0;
  std::map<std::string, Table> finalRows; // by table name
};

std::map<std::string, Table> readAllRows(const fs::path& file) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK, db, "open");
  std::map<std::string, Table> out;
  for (const char* table : {"tasks", "confirmations", "task_links", "work_logs"}) {
    sqlite3_stmt* select = nullptr;
    check(sqlite3_prepare_v2(db, (std::string("SELECT * FROM ") + table).c_str(), -1, &select, nullptr), SQLITE_OK, db,
          "select");
    Table& rows = out[table];
    while (sqlite3_step(select) == SQLITE_ROW) {
      std::vector<Cell> row;
      for (int c = 0; c < sqlite3_column_count(select); ++c) {
        Cell cell;
        cell.type = sqlite3_column_type(select, c);
        if (cell.type == SQLITE_INTEGER) cell.integer = sqlite3_column_int64(select, c);
        if (cell.type == SQLITE_FLOAT) cell.real = sqlite3_column_double(select, c);
        if (cell.type == SQLITE_TEXT) cell.text = reinterpret_cast<const char*>(sqlite3_column_text(select, c));
        row.push_back(std::move(cell));
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(select);
  }
  sqlite3_close(db);
  return out;
}

Ledger& ledger(Mix mix, int tasks = kLedgerTasks) {
  static std::map<std::pair<Mix, int>, Ledger> ledgers;
  if (auto found = ledgers.find({mix, tasks}); found != ledgers.end()) return found->second;

  fs::path root = benchDirectory() / ((mix == rows ? "rows-" : "lifecycle-") + std::to_string(tasks)) / "proj";
  auto service = freshService(root);
  fs::path events = service.ledgerConfig().eventsDir();
  std::size_t count = 0;
  std::vector<core::Event> batch;
  std::ofstream day;
  std::string dayName;
  for (int task = 1; task <= tasks; ++task) {
    // 50 tasks a day: a hundred day files.
    auto t = platform::time::fromUnixSeconds(kLedgerStart + (task - 1) / 50 * 86'400 + task % 50);
    batch.clear();
    eventsOf(mix, task, t, batch);
    std::string name = platform::time::formatDay(t) + ".jsonl";
    if (name != dayName) {
      day = std::ofstream(events / name, std::ios::binary | std::ios::app);
      dayName = name;
    }
    for (const auto& event : batch) day << core::encodeEventText(event, {.sortedKeys = true}) << '\n';
    count += batch.size();
  }
  day.close();
  service.rebuildProjection();
  Ledger built{service, count, readAllRows(root.parent_path() / "vorantide-data/.vorantide/projection.db")};
  return ledgers.emplace(std::pair{mix, tasks}, std::move(built)).first->second;
}

void BM_ServiceRebuild(benchmark::State& state) {
  Ledger& l = ledger(static_cast<Mix>(state.range(0)));
  for (auto _ : state) l.service.rebuildProjection();
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(l.events));
  state.counters["events"] = static_cast<double>(l.events);
}
BENCHMARK(BM_ServiceRebuild)->Arg(rows)->Arg(lifecycle)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_RawBulkInsert(benchmark::State& state) {
  Mix mix = static_cast<Mix>(state.range(0));
  Ledger& l = ledger(mix);
  fs::path dir = benchDirectory() / (mix == rows ? "raw-rows" : "raw-lifecycle");
  fs::remove_all(dir);
  fs::create_directories(dir);
  sqlite3* db = openRaw(dir / "projection.db");

  std::map<std::string, sqlite3_stmt*> inserts;
  std::int64_t rowCount = 0;
  for (const auto& [table, rows] : l.finalRows) {
    if (rows.empty()) continue;
    std::string sql = "INSERT INTO " + table + " VALUES (";
    for (std::size_t c = 0; c < rows.front().size(); ++c) sql += c == 0 ? "?" : ", ?";
    sql += ")";
    check(sqlite3_prepare_v2(db, sql.c_str(), -1, &inserts[table], nullptr), SQLITE_OK, db, "prepare");
    rowCount += static_cast<std::int64_t>(rows.size());
  }
  // Parents first, for the foreign keys.
  const char* order[] = {"tasks", "confirmations", "task_links", "work_logs"};

  for (auto _ : state) {
    check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK, db, "begin");
    for (const char* table : {"work_logs", "task_links", "tasks", "confirmations"}) {
      check(sqlite3_exec(db, (std::string("DELETE FROM ") + table).c_str(), nullptr, nullptr, nullptr), SQLITE_OK, db,
            "delete");
    }
    for (const char* table : order) {
      auto found = inserts.find(table);
      if (found == inserts.end()) continue;
      sqlite3_stmt* insert = found->second;
      for (const auto& row : l.finalRows.at(table)) {
        int i = 1;
        for (const auto& cell : row) {
          switch (cell.type) {
          case SQLITE_INTEGER: sqlite3_bind_int64(insert, i, cell.integer); break;
          case SQLITE_FLOAT: sqlite3_bind_double(insert, i, cell.real); break;
          case SQLITE_TEXT:
            sqlite3_bind_text(insert, i, cell.text.data(), static_cast<int>(cell.text.size()), SQLITE_TRANSIENT);
            break;
          default: sqlite3_bind_null(insert, i); break;
          }
          ++i;
        }
        check(sqlite3_step(insert), SQLITE_DONE, db, "insert");
        sqlite3_reset(insert);
      }
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK, db, "commit");
  }
  // Per event of the ledger, so that the rate compares with the rebuild's.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(l.events));
  state.counters["rows"] = static_cast<double>(rowCount);
  for (auto& [table, insert] : inserts) sqlite3_finalize(insert);
  sqlite3_close(db);
}
BENCHMARK(BM_RawBulkInsert)->Arg(rows)->Arg(lifecycle)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The reducer's statements for the "rows" ledger, as it sends them. Each event becomes its
// statements with their values bound as the reducer binds them (dates as stored text, git stats
// and plan changes as JSON), all made before the timing starts.
namespace replay {
constexpr const char* kEmpty[] = {"DELETE FROM work_logs", "DELETE FROM task_links", "DELETE FROM tasks",
                                  "DELETE FROM confirmations"};
constexpr const char* kTaskInsert =
    "INSERT INTO tasks (id, title, body, original_body, source, type, project, state, repo_path, branch, "
    "related_files, logs, priority, session_id, is_today_must_finish, is_auto_executable, execution_source, "
    "creator, assignee, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kStateUpdate = "UPDATE tasks SET state = ?, updated_at = ? WHERE id = ?";
constexpr const char* kConfirmationInsert =
    "INSERT INTO confirmations (id, task_id, plan, changes, status, rejection_reason, created_at, resolved_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kLinkUpdate =
    "UPDATE task_links SET created_at = ? WHERE task_id = ? AND relation = ? AND linked_task_id = ?";
constexpr const char* kLinkInsert =
    "INSERT INTO task_links (task_id, relation, linked_task_id, created_at) VALUES (?, ?, ?, ?)";
constexpr const char* kWorkLogInsert =
    "INSERT INTO work_logs (id, task_id, timestamp, summary, git_stats) VALUES (?, ?, ?, ?, ?)";
constexpr const char* kTouch = "UPDATE tasks SET updated_at = ? WHERE id = ?";

enum Statement { taskInsert, stateUpdate, confirmationInsert, linkUpdate, linkInsert, workLogInsert, touch, count };
constexpr const char* kTexts[count] = {kTaskInsert,    kStateUpdate, kConfirmationInsert, kLinkUpdate, kLinkInsert,
                                       kWorkLogInsert, kTouch};

struct Call {
  Statement statement;
  std::vector<std::optional<std::string>> values; // integers as text are bound as integers below
  std::vector<bool> integer;
  bool insertWhenNothingChanged = false; // the link's update, followed by its insert when it changed nothing
};

std::vector<Call> callsOf(const core::Event& event) {
  using E = core::Event;
  using V = std::optional<std::string>;
  auto time = [](platform::time::Timestamp t) { return V(platform::time::formatSQLite(t)); };
  std::vector<Call> calls;
  if (const auto* e = std::get_if<E::TaskCreated>(&event.value())) {
    calls.push_back({taskInsert,
                     {e->taskID.rawValue(),
                      e->title,
                      e->body,
                      e->originalBody.value_or(e->body),
                      e->source,
                      std::string(core::rawValue(e->taskType)),
                      e->project,
                      "captured",
                      {},
                      {},
                      {},
                      {},
                      std::to_string(core::rawValue(e->priority)),
                      {},
                      "0",
                      e->isAutoExecutable ? "1" : "0",
                      {},
                      e->creator,
                      e->assignee,
                      time(e->timestamp),
                      time(e->timestamp)},
                     {false, false, false, false, false, false, false, false, false, false, false,
                      false, true,  false, true,  true,  false, false, false, false, false}});
  } else if (const auto* e = std::get_if<E::TaskWaitingForConfirmation>(&event.value())) {
    calls.push_back(
        {stateUpdate, {"waitingForConfirmation", time(e->timestamp), e->taskID.rawValue()}, {false, false, false}});
    calls.push_back(
        {confirmationInsert,
         {{}, e->taskID.rawValue(), e->plan, platform::json::encode(e->changes), "pending", {}, time(e->timestamp), {}},
         std::vector<bool>(8, false)});
  } else if (const auto* e = std::get_if<E::TaskLinked>(&event.value())) {
    calls.push_back({linkUpdate,
                     {time(e->timestamp), e->taskID.rawValue(), "blockedBy", e->linkedTaskID.rawValue()},
                     std::vector<bool>(4, false),
                     true});
  } else if (const auto* e = std::get_if<E::WorkLogRecorded>(&event.value())) {
    V stats = e->entry.gitStats ? V(platform::json::encode(*e->entry.gitStats)) : V();
    calls.push_back({workLogInsert,
                     {{}, e->taskID.rawValue(), time(e->entry.timestamp), e->entry.summary, stats},
                     std::vector<bool>(5, false)});
    calls.push_back({touch, {time(e->timestamp), e->taskID.rawValue()}, {false, false}});
  } else {
    throw std::runtime_error("an event the rows ledger does not hold");
  }
  return calls;
}
} // namespace replay

// The reference for a rebuild: the reducer's own statements for every event of the "rows" ledger,
// prepared once and run with the C API in transactions of the rebuild's size, after the same
// emptying of the four tables. Events are decoded, and every value to bind made, before the
// timing starts; so it times SQLite's work alone: bind, step, reset and the commits.
void BM_RawReplay(benchmark::State& state) {
  Ledger& l = ledger(rows);
  std::vector<std::vector<replay::Call>> events;
  for (const auto& file : core::listDayFiles(l.service.ledgerConfig().eventsDir())) {
    std::ifstream in(file, std::ios::binary);
    for (std::string text; std::getline(in, text);) {
      if (!text.empty()) events.push_back(replay::callsOf(core::decodeEvent(text)));
    }
  }
  fs::path dir = benchDirectory() / "raw-replay";
  fs::remove_all(dir);
  fs::create_directories(dir);
  sqlite3* db = openRaw(dir / "projection.db");
  sqlite3_stmt* statements[replay::count];
  for (int i = 0; i < replay::count; ++i) {
    check(sqlite3_prepare_v2(db, replay::kTexts[i], -1, &statements[i], nullptr), SQLITE_OK, db, "prepare");
  }
  auto run = [&](sqlite3_stmt* s, const replay::Call& call) {
    for (std::size_t i = 0; i < call.values.size(); ++i) {
      int index = static_cast<int>(i) + 1;
      const auto& v = call.values[i];
      if (!v) {
        sqlite3_bind_null(s, index);
      } else if (call.integer[i]) {
        sqlite3_bind_int64(s, index, std::stoll(*v));
      } else {
        sqlite3_bind_text(s, index, v->data(), static_cast<int>(v->size()), SQLITE_STATIC);
      }
    }
    check(sqlite3_step(s), SQLITE_DONE, db, "step");
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  };
  for (auto _ : state) {
    check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK, db, "begin");
    for (const char* sql : replay::kEmpty) check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK, db, sql);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK, db, "commit");
    for (std::size_t at = 0; at < events.size(); at += core::ProjectionReplay::kEventsPerTransaction) {
      check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK, db, "begin");
      std::size_t end = std::min(events.size(), at + core::ProjectionReplay::kEventsPerTransaction);
      for (std::size_t e = at; e < end; ++e) {
        for (const auto& call : events[e]) {
          int before = sqlite3_total_changes(db);
          run(statements[call.statement], call);
          if (call.insertWhenNothingChanged && sqlite3_total_changes(db) == before) {
            replay::Call insert{replay::linkInsert,
                                {call.values[1], call.values[2], call.values[3], call.values[0]},
                                std::vector<bool>(4, false)};
            run(statements[replay::linkInsert], insert);
          }
        }
      }
      check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK, db, "commit");
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(l.events));
  state.counters["events"] = static_cast<double>(events.size());
  if (readAllRows(dir / "projection.db").at("tasks").size() != l.finalRows.at("tasks").size()) {
    state.SkipWithError("the raw replay ended with other rows than the rebuild");
  }
  for (auto* s : statements) sqlite3_finalize(s);
  sqlite3_close(db);
}
BENCHMARK(BM_RawReplay)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ReplayPerTransaction(benchmark::State& state) {
  Ledger& l = ledger(lifecycle, 100);
  auto perTransaction = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    core::ProjectionReplay::rebuild(l.service.database(), l.service.ledgerConfig().eventsDir(), perTransaction);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(l.events));
  state.counters["events"] = static_cast<double>(l.events);
}
BENCHMARK(BM_ReplayPerTransaction)
    ->Arg(1)
    ->Arg(core::ProjectionReplay::kEventsPerTransaction)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
