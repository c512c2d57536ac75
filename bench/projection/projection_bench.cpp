// The projection layer beside raw SQLite doing the same work in the same run:
//
//   BM_ReducerTaskCreated   one task_created event applied through the reducer (one write each)
//   BM_RawTaskInsert        the same row inserted with the sqlite3 C API, one transaction each
//   BM_TaskQueriesList      TaskQueries::list() over 1000 tasks, decoded into rows
//   BM_RawTaskList          the same statement stepped with the C API, every column read
//
// Both sides use an in-memory database with foreign keys on, so the figures show what our
// layer (queue, transactions, statement cache, strict decoding) adds to SQLite itself.

#include "core/models/event.h"
#include "core/projection/database.h"
#include "core/projection/projection_schema.h"
#include "core/projection/reducer.h"
#include "core/projection/task_queries.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>

using namespace vorantide;

namespace {

// Both list benchmarks fill their table with this many rows and multiply the iterations by it, so
// their item rates are per listed task, not per query.
constexpr int kListedTasks = 1000;

// Builds the same input for the reducer and the raw side. Ids repeat after 10,000 values: n =
// 10000 gives the id of n = 0 again, so a caller that counts on must empty the table before each
// wrap. The priority cycles through four values, so n = 7 gets 3.
core::Event creation(int n) {
  return core::Event::TaskCreated{.taskID = core::TaskID::generate(n % 10000),
                                  .title = "Task " + std::to_string(n),
                                  .body = "A body of moderate length for task " + std::to_string(n),
                                  .source = "bench",
                                  .priority = static_cast<core::Priority>(n % 4),
                                  .project = "default",
                                  .timestamp = platform::time::now()};
}

// A raw connection with the projection schema.
sqlite3* rawDatabase() {
  // The caller owns the returned handle and closes it. Each open of ":memory:" creates a separate,
  // empty database, so benchmarks share no rows.
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) throw std::runtime_error("open");
  // SQLite keeps this setting per connection, so it has to be set on each new one, and outside a
  // transaction, where it would have no effect.
  sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
  for (const auto& m : core::projectionMigrations()) {
    if (sqlite3_exec(db, std::string(m.sql).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error("schema");
    }
  }
  return db;
}

// The 21 placeholders are filled by position; a column added or moved here needs the same change
// in the run of binds in BM_RawTaskInsert.
constexpr const char* kRawInsert =
    "INSERT INTO tasks (id, title, body, original_body, source, type, project, state, repo_path, branch, "
    "related_files, logs, priority, session_id, is_today_must_finish, is_auto_executable, execution_source, "
    "creator, assignee, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

void BM_ReducerTaskCreated(benchmark::State& state) {
  core::Database db = core::Database::inMemory();
  core::Reducer reducer(db);
  int n = 0;
  for (auto _ : state) {
    // Also true at n = 0, when the table is still empty. From then on it clears the table just
    // before the ids start over, with the clock stopped so that the delete is not measured.
    if (n % 10000 == 0) {
      state.PauseTiming();
      db.write([](platform::sqlite::Connection& c) { c.execute("DELETE FROM tasks"); });
      state.ResumeTiming();
    }
    reducer.apply(creation(n++));
  }
}
BENCHMARK(BM_ReducerTaskCreated);

void BM_RawTaskInsert(benchmark::State& state) {
  sqlite3* db = rawDatabase();
  sqlite3_stmt* insert = nullptr;
  // Prepared once and reused for each row, so the loop does not pay for parsing the SQL.
  sqlite3_prepare_v2(db, kRawInsert, -1, &insert, nullptr);
  int n = 0;
  for (auto _ : state) {
    if (n % 10000 == 0) {
      state.PauseTiming();
      sqlite3_exec(db, "DELETE FROM tasks", nullptr, nullptr, nullptr);
      state.ResumeTiming();
    }
    // The task is taken by value because the event it comes from is a temporary that ends with
    // this statement. Building it is timed here, as it is on the reducer's side.
    auto e = std::get<core::Event::TaskCreated>(creation(n++).value());
    std::string ts = platform::time::formatSQLite(e.timestamp);
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // SQLite numbers parameters from 1. Both lambdas and the integer binds advance this one
    // counter, so the order of the calls below decides which column gets which value.
    int i = 1;
    auto text = [&](const std::string& s) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes. Literals such as "task" arrive as temporary
      // strings that are gone before the step runs.
      sqlite3_bind_text(insert, i++, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    };
    auto null = [&] { sqlite3_bind_null(insert, i++); };
    text(e.taskID.rawValue());
    text(e.title);
    text(e.body);
    // Bound a second time for original_body, which creation() leaves unset.
    text(e.body);
    text(e.source);
    text("task");
    text(e.project);
    text("captured");
    null();
    null();
    null();
    null();
    sqlite3_bind_int64(insert, i++, core::rawValue(e.priority));
    null();
    sqlite3_bind_int64(insert, i++, 0);
    sqlite3_bind_int64(insert, i++, e.isAutoExecutable ? 1 : 0);
    null();
    null();
    null();
    text(ts);
    text(ts);
    // SkipWithError does not leave the loop body: the reset and COMMIT below still run, and the
    // loop ends afterwards.
    if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert failed");
    // A stepped statement must be reset before it accepts new values. The reset keeps the old
    // bindings, hence the separate clear.
    sqlite3_reset(insert);
    sqlite3_clear_bindings(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
  // ones.
  sqlite3_finalize(insert);
  sqlite3_close(db);
}
BENCHMARK(BM_RawTaskInsert);

void BM_TaskQueriesList(benchmark::State& state) {
  core::Database db = core::Database::inMemory();
  core::Reducer reducer(db);
  // Filled before the timed loop. Starting at 1 and ending at 1000 keeps the ids distinct, so no
  // clearing is needed.
  for (int n = 1; n <= kListedTasks; ++n) reducer.apply(creation(n));
  core::TaskQueries queries(db);
  for (auto _ : state) {
    auto rows = queries.list();
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kListedTasks);
}
BENCHMARK(BM_TaskQueriesList);

void BM_RawTaskList(benchmark::State& state) {
  sqlite3* db = rawDatabase();
  sqlite3_stmt* insert = nullptr;
  // Columns not named here take the schema's defaults.
  sqlite3_prepare_v2(db,
                     "INSERT INTO tasks (id, title, body, original_body, source, state, priority, created_at, "
                     "updated_at) VALUES (?, ?, ?, ?, 'bench', 'captured', ?, ?, ?)",
                     -1, &insert, nullptr);
  for (int n = 1; n <= kListedTasks; ++n) {
    auto e = std::get<core::Event::TaskCreated>(creation(n).value());
    std::string ts = platform::time::formatSQLite(e.timestamp);
    sqlite3_bind_text(insert, 1, e.taskID.rawValue().c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, e.title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, e.body.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, e.body.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 5, core::rawValue(e.priority));
    sqlite3_bind_text(insert, 6, ts.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 7, ts.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);

  // The display-order statement, with the same kind of work per row: every column read into
  // owned values and the two dates parsed.
  sqlite3_stmt* list = nullptr;
  // Finished tasks sort last whatever their priority; among the others priority outranks state, so
  // a blocked task of priority 0 precedes a running one of priority 1. All rows here are captured,
  // so only priority, 250 rows for each value, and then creation time order them.
  sqlite3_prepare_v2(db,
                     "SELECT * FROM tasks ORDER BY CASE WHEN state IN ('done', 'rejected', 'abandoned') THEN 1 "
                     "ELSE 0 END, COALESCE(priority, 2), CASE state WHEN 'running' THEN 0 WHEN "
                     "'waitingForConfirmation' THEN 1 WHEN 'continuing' THEN 2 WHEN 'eligible' THEN 3 WHEN "
                     "'queued' THEN 4 WHEN 'captured' THEN 5 WHEN 'reopened' THEN 6 WHEN 'paused' THEN 7 WHEN "
                     "'blocked' THEN 8 WHEN 'prReady' THEN 9 WHEN 'done' THEN 10 WHEN 'rejected' THEN 11 ELSE 12 "
                     "END, created_at DESC",
                     -1, &list, nullptr);
  for (auto _ : state) {
    // Built anew in each iteration, so allocating and freeing the rows is part of the measured
    // time.
    std::vector<std::vector<std::string>> rows;
    while (sqlite3_step(list) == SQLITE_ROW) {
      std::vector<std::string> row;
      int count = sqlite3_column_count(list);
      for (int c = 0; c < count; ++c) {
        // The pointer is valid only until the next step or reset, so the text is copied at once.
        // It is null for SQL NULL, which becomes an empty string.
        const unsigned char* text = sqlite3_column_text(list, c);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
      // These indexes count from zero in the table's own column order, which SELECT * follows, so
      // a schema change that moves columns affects them.
      benchmark::DoNotOptimize(platform::time::parseSQLite(row[10]));
      benchmark::DoNotOptimize(platform::time::parseSQLite(row[11]));
      rows.push_back(std::move(row));
    }
    // Rewinds the statement so that the next iteration runs and sorts the query again.
    sqlite3_reset(list);
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kListedTasks);
  sqlite3_finalize(list);
  sqlite3_close(db);
}
BENCHMARK(BM_RawTaskList);

} // namespace

// Expands to main(), so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
