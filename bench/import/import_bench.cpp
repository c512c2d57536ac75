// Events per second of the ledger importer, beside PostgreSQL's COPY of the same event rows into
// a scratch table shaped like `events` (same columns, defaults and indexes), in the same run.
// bench/import/import_bench.sh starts a throwaway PostgreSQL and runs it.
//
//   vorantide_import_bench --host H --port P --user U --database D [--lines 100000] [--rounds 3]
//
// The ledger: 5,000 tasks of 20 events each (task_created first, then state changes, body and
// priority updates, work logs with git statistics, ...), 1,000 lines per day file, keys sorted
// as a local tool writes them. Each round empties the tables, imports the ledger, checks the row
// counts, then COPYs the rows the import wrote (payloads as the importer encodes them) from
// memory. The importer's time includes listing, reading, decoding and encoding; COPY's does
// not. COPY loads the events only; the importer also inserts the 5,000 task rows.
//
// Prints a Markdown table with the median of the rounds.

#include "core/models/event.h"
#include "core/models/event_json.h"
#include "bench_options.h"
#include "platform/pg/client.h"
#include "platform/time/timestamp.h"
#include "server/database/postgres_schema.h"
#include "server/import/jsonl_event_importer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <libpq-fe.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pg = vorantide::platform::pg;
using vorantide::core::Event;
using vorantide::core::TaskID;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kEventsPerTask = 20;
constexpr int kLinesPerFile = 1000;

// The i-th event of a task, i in 0..kEventsPerTask-1.
Event eventOf(const TaskID& id, int n, int i, vorantide::platform::time::Timestamp at) {
  const std::string tag = " #" + std::to_string(n) + "." + std::to_string(i);
  switch (i) {
  case 0:
    return Event::TaskCreated{.taskID = id,
                              .title = "Fix the flaky upload test" + tag,
                              .body = "The upload test fails about once in fifty runs on CI; find out why.",
                              .originalBody = std::nullopt,
                              .source = "cli",
                              .creator = "ann",
                              .assignee = "bob",
                              .timestamp = at};
  case 1: return Event::TaskQueued{id, at};
  case 2: return Event::TaskStarted{id, at};
  case 3:
  case 9: return Event::TaskBodyUpdated{id, "Updated body with more detail about the failure" + tag, at};
  case 4: return Event::TaskPriorityUpdated{id, vorantide::core::Priority::p1, at};
  case 5:
  case 6:
  case 7:
  case 8:
    return Event::WorkLogRecorded{
        id,
        vorantide::core::WorkLogEntry{at, "Investigated the retry path" + tag,
                                      vorantide::core::GitStats{{"src/upload.cpp", "tests/upload_test.cpp"}, 42, 7}},
        at};
  case 10: return Event::TaskWaitingForConfirmation{id, "Retry the upload once on a reset connection", {"a", "b"}, at};
  case 11: return Event::ConfirmationApproved{id, at};
  case 12: return Event::TaskContinuing{id, at};
  case 13: return Event::TaskBlocked{id, "waiting for the storage team" + tag, at};
  case 14: return Event::TaskStateUpdated{id, vorantide::core::TaskState::running, at};
  case 15: return Event::TaskProjectUpdated{id, "uploads", at};
  case 16: return Event::TaskAssigneeUpdated{id, "cat", at};
  case 17: return Event::TaskPRReady{id, "https://example.invalid/pr/" + std::to_string(n), at};
  case 18: return Event::TaskSessionLinked{id, "session-" + std::to_string(n), at};
  default: return Event::TaskCompleted{id, "merged" + tag, at};
  }
}

struct Ledger {
  fs::path root;
  std::string copyData; // the rows of `events` as COPY text, in import order
  long lines = 0;
  long tasks = 0;
};

// COPY's text form of one field: backslash, tab, line feed and carriage return escaped.
void appendCopyField(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
    case '\\': out += "\\\\"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    default: out += c;
    }
  }
}

Ledger writeLedger(long lines) {
  std::string pattern = (fs::temp_directory_path() / "vorantide-import-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  Ledger ledger{.root = pattern};
  fs::create_directories(ledger.root / "events");

  // Events in time order, a minute apart; task n's events are spread through the ledger so that
  // a day file holds events of many tasks.
  const long tasks = lines / kEventsPerTask;
  std::vector<Event> events;
  events.reserve(static_cast<std::size_t>(lines));
  const auto start = vorantide::platform::time::fromUnixSeconds(1735689600); // 2025-01-01
  long minute = 0;
  for (int i = 0; i < kEventsPerTask; ++i) {
    for (long n = 1; n <= tasks; ++n) {
      auto at = start + std::chrono::minutes(minute++);
      events.push_back(eventOf(TaskID::generate(n), static_cast<int>(n), i, at));
    }
  }

  std::ofstream out;
  std::string fileName;
  long sequence = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i % kLinesPerFile == 0) {
      // One file per "day" of the ledger; names sort in import order.
      char name[32];
      std::snprintf(name, sizeof name, "day-%05zu.jsonl", i / kLinesPerFile);
      fileName = name;
      out.close();
      out.open(ledger.root / "events" / fileName, std::ios::binary);
    }
    out << vorantide::core::encodeEventText(events[i], {.sortedKeys = true}) << '\n';

    std::string& d = ledger.copyData;
    appendCopyField(d, events[i].taskID().rawValue());
    d += '\t';
    appendCopyField(d, events[i].wireName());
    d += '\t';
    appendCopyField(d, vorantide::core::encodeEventText(events[i], {}));
    d += '\t';
    d += vorantide::platform::time::formatISO8601(events[i].timestamp());
    d += '\t';
    appendCopyField(d, fileName);
    d += '\t';
    d += std::to_string(++sequence);
    d += '\n';
  }
  ledger.lines = static_cast<long>(events.size());
  ledger.tasks = tasks;
  return ledger;
}

struct Conn {
  explicit Conn(const std::string& conninfo) : c(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(c) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c));
    PQsetNoticeProcessor(
        c, [](void*, const char*) {}, nullptr);
  }
  ~Conn() { PQfinish(c); }
  void exec(const std::string& sql) {
    PGresult* r = PQexec(c, sql.c_str());
    auto status = PQresultStatus(r);
    std::string error = PQresultErrorMessage(r);
    PQclear(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw std::runtime_error(sql + ": " + error);
  }
  std::string scalar(const std::string& sql) {
    PGresult* r = PQexec(c, sql.c_str());
    std::string value = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return value;
  }
  PGconn* c;
};

double copyRows(Conn& conn, const std::string& data) {
  const auto begin = Clock::now();
  PGresult* r = PQexec(conn.c, "COPY import_bench_copy (task_id, event_type, payload, created_at, import_source, "
                               "import_sequence) FROM STDIN");
  if (PQresultStatus(r) != PGRES_COPY_IN) throw std::runtime_error(PQresultErrorMessage(r));
  PQclear(r);
  constexpr std::size_t kChunk = 1 << 20;
  for (std::size_t at = 0; at < data.size(); at += kChunk) {
    auto n = std::min(kChunk, data.size() - at);
    if (PQputCopyData(conn.c, data.data() + at, static_cast<int>(n)) != 1) throw std::runtime_error("copy data");
  }
  if (PQputCopyEnd(conn.c, nullptr) != 1) throw std::runtime_error("copy end");
  r = PQgetResult(conn.c);
  std::string error = PQresultStatus(r) == PGRES_COMMAND_OK ? "" : PQresultErrorMessage(r);
  PQclear(r);
  while ((r = PQgetResult(conn.c)) != nullptr) PQclear(r);
  if (!error.empty()) throw std::runtime_error(error);
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
  const vorantide::bench::BenchOptions options(argc, argv);
  const pg::ConnectionSettings settings = options.connection();
  const long lines = options.longInteger("--lines", "100000");
  const int rounds = options.integer("--rounds", "3");

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread loop([&io] { io.run(); });
  std::unique_ptr<pg::Client> client;
  fs::path root;
  int status = 0;
  try {
    const Ledger ledger = writeLedger(lines);
    root = ledger.root;
    client = std::make_unique<pg::Client>(io.get_executor(), settings, pg::PoolOptions{.maxConnections = 4},
                                          vorantide::platform::log::Logger("PostgreSQL",
                                                                           vorantide::platform::log::Level::warning));
    asio::co_spawn(io, vorantide::server::PostgresSchema::migrate(*client), asio::use_future).get();

    Conn conn("host=" + settings.host + " port=" + std::to_string(settings.port) + " user=" + settings.user +
              " dbname=" + settings.database);
    conn.exec("DROP TABLE IF EXISTS import_bench_copy");
    conn.exec("CREATE TABLE import_bench_copy (LIKE events INCLUDING DEFAULTS INCLUDING INDEXES)");

    vorantide::server::JSONLEventImporter importer(*client);
    std::vector<double> importSeconds, copySeconds;
    for (int round = 0; round < rounds; ++round) {
      conn.exec("TRUNCATE tasks, events RESTART IDENTITY CASCADE");
      conn.exec("CHECKPOINT");
      const auto begin = Clock::now();
      auto result = asio::co_spawn(io, importer.importLedger(ledger.root), asio::use_future).get();
      importSeconds.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
      if (result.importedEvents != ledger.lines ||
          conn.scalar("SELECT count(*) FROM events") != std::to_string(ledger.lines) ||
          conn.scalar("SELECT count(*) FROM tasks") != std::to_string(ledger.tasks)) {
        throw std::runtime_error("the import wrote the wrong number of rows");
      }

      conn.exec("TRUNCATE import_bench_copy");
      conn.exec("CHECKPOINT");
      copySeconds.push_back(copyRows(conn, ledger.copyData));
      if (conn.scalar("SELECT count(*) FROM import_bench_copy") != std::to_string(ledger.lines)) {
        throw std::runtime_error("COPY loaded the wrong number of rows");
      }
      std::fprintf(stderr, "round %d: import %.3f s, COPY %.3f s\n", round + 1, importSeconds.back(),
                   copySeconds.back());
    }
    conn.exec("DROP TABLE import_bench_copy");

    const double importS = median(importSeconds), copyS = median(copySeconds);
    const double importRate = static_cast<double>(ledger.lines) / importS;
    const double copyRate = static_cast<double>(ledger.lines) / copyS;
    std::printf("| lines | files | importer (s) | importer (events/s) | COPY (s) | COPY (rows/s) | ratio |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|---:|\n");
    std::printf("| %ld | %ld | %.3f | %.0f | %.3f | %.0f | %.2f |\n", ledger.lines,
                (ledger.lines + kLinesPerFile - 1) / kLinesPerFile, importS, importRate, copyS, copyRate,
                importRate / copyRate);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "import bench failed: %s\n", e.what());
    status = 1;
  }
  asio::post(io, [&client] { client.reset(); });
  guard.reset();
  loop.join();
  if (!root.empty()) fs::remove_all(root);
  return status;
}
