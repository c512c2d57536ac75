// The start-up schema against a real server: the catalog it leaves, a second run, older tables,
// a run that fails part-way, one that waits for a lock longer than a statement may, and runs of
// several processes at once.

#include "server/database/postgres_schema.h"

#include "platform/log/logger.h"
#include "platform/pg/client.h"
#include "platform/pg/pg_test_support.h"
#include "support/held_lock.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vorantide::server {
namespace {

using vorantide::testing::HeldLock;
using vorantide::testing::runAsync;
using vorantide::testing::settingsFor;
using namespace std::chrono_literals;

// Written from the schema's description: every column in creation order with its type,
// nullability and default.
constexpr const char* kColumns = R"(confirmations.id bigint NOT NULL DEFAULT nextval('confirmations_id_seq'::regclass)
confirmations.task_id text NOT NULL
confirmations.plan text NOT NULL
confirmations.changes jsonb NOT NULL
confirmations.status text NOT NULL
confirmations.rejection_reason text
confirmations.created_at timestamp with time zone NOT NULL DEFAULT now()
confirmations.resolved_at timestamp with time zone
device_authorizations.openid character varying(64) NOT NULL
device_authorizations.device_id uuid NOT NULL
device_authorizations.invitation_code character varying(32) NOT NULL
device_authorizations.authorized_at timestamp with time zone NOT NULL DEFAULT now()
device_authorizations.updated_at timestamp with time zone NOT NULL DEFAULT now()
devices.id uuid NOT NULL
devices.name text NOT NULL
devices.token_hash text NOT NULL
devices.enabled boolean NOT NULL DEFAULT true
devices.created_at timestamp with time zone NOT NULL DEFAULT now()
devices.last_seen_at timestamp with time zone
devices.wechat_nickname text
devices.wechat_avatar_url text
devices.requires_wechat_binding boolean NOT NULL DEFAULT false
events.id bigint NOT NULL DEFAULT nextval('events_id_seq'::regclass)
events.task_id text
events.event_type text NOT NULL
events.payload jsonb NOT NULL
events.device_id uuid
events.created_at timestamp with time zone NOT NULL DEFAULT now()
events.import_source text
events.import_sequence bigint
invitation_codes.code character varying(32) NOT NULL
invitation_codes.created_at timestamp with time zone NOT NULL DEFAULT now()
invitation_codes.created_by character varying(255)
invitation_codes.used_at timestamp with time zone
invitation_codes.used_by_device_id uuid
invitation_codes.revoked_at timestamp with time zone
invitation_codes.max_uses integer DEFAULT 1
project_members.project_id text NOT NULL
project_members.user_id text NOT NULL
project_members.role text NOT NULL
project_members.joined_at timestamp with time zone NOT NULL DEFAULT now()
projects.id text NOT NULL
projects.name text NOT NULL
projects.description text
projects.created_at timestamp with time zone NOT NULL DEFAULT now()
projects.updated_at timestamp with time zone NOT NULL DEFAULT now()
task_links.task_id text NOT NULL
task_links.relation text NOT NULL
task_links.linked_task_id text NOT NULL
task_links.created_at timestamp with time zone NOT NULL DEFAULT now()
tasks.id text NOT NULL
tasks.title text NOT NULL
tasks.body text NOT NULL
tasks.original_body text
tasks.state text NOT NULL
tasks.priority text
tasks.project text
tasks.source text
tasks.task_type text
tasks.is_auto_executable boolean NOT NULL DEFAULT false
tasks.execution_source text
tasks.creator text
tasks.assignee text
tasks.created_at timestamp with time zone NOT NULL DEFAULT now()
tasks.updated_at timestamp with time zone NOT NULL DEFAULT now()
tasks.done_at timestamp with time zone
users.id text NOT NULL
users.name text NOT NULL
users.created_at timestamp with time zone NOT NULL DEFAULT now()
users.updated_at timestamp with time zone NOT NULL DEFAULT now())";

// Keys and references with their delete rules.
constexpr const char* kConstraints = R"(confirmations FOREIGN KEY (task_id) REFERENCES tasks(id) ON DELETE CASCADE
confirmations PRIMARY KEY (id)
device_authorizations FOREIGN KEY (device_id) REFERENCES devices(id) ON DELETE CASCADE
device_authorizations PRIMARY KEY (openid)
devices PRIMARY KEY (id)
devices UNIQUE (token_hash)
events FOREIGN KEY (device_id) REFERENCES devices(id)
events PRIMARY KEY (id)
invitation_codes PRIMARY KEY (code)
project_members FOREIGN KEY (project_id) REFERENCES projects(id)
project_members FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
project_members PRIMARY KEY (project_id, user_id)
projects PRIMARY KEY (id)
task_links FOREIGN KEY (linked_task_id) REFERENCES tasks(id) ON DELETE CASCADE
task_links FOREIGN KEY (task_id) REFERENCES tasks(id) ON DELETE CASCADE
task_links PRIMARY KEY (task_id, relation, linked_task_id)
tasks PRIMARY KEY (id)
users PRIMARY KEY (id))";

// The plain indexes (those behind keys are part of the keys above).
constexpr const char* kIndexes = R"(CREATE INDEX idx_confirmations_status ON public.confirmations USING btree (status)
CREATE INDEX idx_confirmations_task_id ON public.confirmations USING btree (task_id)
CREATE INDEX idx_device_authorizations_device_id ON public.device_authorizations USING btree (device_id)
CREATE INDEX idx_device_authorizations_invitation_code ON public.device_authorizations USING btree (invitation_code)
CREATE INDEX idx_events_created_at ON public.events USING btree (created_at)
CREATE INDEX idx_events_task_id ON public.events USING btree (task_id)
CREATE INDEX idx_invitation_codes_used_at ON public.invitation_codes USING btree (used_at)
CREATE INDEX idx_project_members_user_id ON public.project_members USING btree (user_id)
CREATE INDEX idx_task_links_linked_task_id ON public.task_links USING btree (linked_task_id)
CREATE INDEX idx_tasks_project ON public.tasks USING btree (project)
CREATE INDEX idx_tasks_state ON public.tasks USING btree (state))";

std::string sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

class PostgresSchemaPgTest : public vorantide::testing::PgTest {
protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    db().exec("DROP SCHEMA public CASCADE; CREATE SCHEMA public");
    db().exec("ALTER DATABASE " + db().name() + " RESET statement_timeout");
  }

  std::unique_ptr<platform::pg::Client> makeClient(std::chrono::milliseconds statementTimeout = 30'000ms) {
    return std::make_unique<platform::pg::Client>(io_.get_executor(), settingsFor(db()),
                                                  platform::pg::PoolOptions{.maxConnections = 1,
                                                                            .statementTimeout = statementTimeout});
  }

  void migrate() {
    auto client = makeClient();
    runAsync(io_, PostgresSchema::migrate(*client));
  }

  // Sessions of this database holding the migration lock, or waiting for it.
  int migrationLocks(bool granted) const {
    return std::stoi(db().scalar(
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND classid = 0 AND objid = " +
        std::to_string(PostgresSchema::kMigrationLockKey) + " AND granted = " + (granted ? "true" : "false") +
        " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())"));
  }

  // Columns in creation order, or by name.
  std::string columns(bool inCreationOrder) const {
    return db().scalar(std::string(R"(
      SELECT string_agg(c.relname || '.' || a.attname || ' ' || format_type(a.atttypid, a.atttypmod)
                        || CASE WHEN a.attnotnull THEN ' NOT NULL' ELSE '' END
                        || COALESCE(' DEFAULT ' || pg_get_expr(d.adbin, d.adrelid), ''),
                        E'\n' ORDER BY c.relname COLLATE "C", )") +
                       (inCreationOrder ? "a.attnum" : "a.attname COLLATE \"C\"") + R"()
      FROM pg_attribute a
      JOIN pg_class c ON c.oid = a.attrelid
      LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
      WHERE c.relnamespace = 'public'::regnamespace AND c.relkind = 'r' AND a.attnum > 0 AND NOT a.attisdropped)");
  }
  std::string constraints() const {
    return db().scalar(R"(
      SELECT string_agg(conrelid::regclass::text || ' ' || pg_get_constraintdef(oid), E'\n'
                        ORDER BY conrelid::regclass::text || ' ' || pg_get_constraintdef(oid) COLLATE "C")
      FROM pg_constraint WHERE connamespace = 'public'::regnamespace)");
  }
  std::string indexes() const {
    return db().scalar(R"(
      SELECT string_agg(pg_get_indexdef(ix.indexrelid), E'\n' ORDER BY pg_get_indexdef(ix.indexrelid) COLLATE "C")
      FROM pg_index ix JOIN pg_class t ON t.oid = ix.indrelid
      WHERE t.relnamespace = 'public'::regnamespace
        AND NOT EXISTS (SELECT 1 FROM pg_constraint k WHERE k.conindid = ix.indexrelid))");
  }
  bool exists(const std::string& relation) const {
    return db().scalar("SELECT to_regclass('public." + relation + "') IS NOT NULL") == "t";
  }

  boost::asio::io_context io_;
};

TEST_F(PostgresSchemaPgTest, AnEmptyDatabaseGetsTheWholeSchemaAndASecondRunChangesNothing) {
  migrate();
  EXPECT_EQ(columns(true), kColumns);
  EXPECT_EQ(constraints(), kConstraints);
  EXPECT_EQ(indexes(), kIndexes);

  db().exec("INSERT INTO devices (id, name, token_hash) VALUES ('0f8fad5b-d9cb-469f-a165-70867728950e', 'd', 'h')");
  migrate();
  EXPECT_EQ(columns(true), kColumns);
  EXPECT_EQ(constraints(), kConstraints);
  EXPECT_EQ(indexes(), kIndexes);
  EXPECT_EQ(db().scalar("SELECT name FROM devices"), "d");
}

TEST_F(PostgresSchemaPgTest, OlderTablesGainTheLaterColumnsAndKeepTheirRows) {
  db().exec(R"(
    CREATE TABLE devices (id UUID PRIMARY KEY, name TEXT NOT NULL, token_hash TEXT NOT NULL UNIQUE,
                          enabled BOOLEAN NOT NULL DEFAULT TRUE, created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
                          last_seen_at TIMESTAMPTZ);
    CREATE TABLE tasks (id TEXT PRIMARY KEY, title TEXT NOT NULL, body TEXT NOT NULL, original_body TEXT,
                        state TEXT NOT NULL, priority TEXT, project TEXT, source TEXT, task_type TEXT,
                        is_auto_executable BOOLEAN NOT NULL DEFAULT FALSE, execution_source TEXT,
                        created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
                        done_at TIMESTAMPTZ);
    INSERT INTO devices (id, name, token_hash) VALUES ('0f8fad5b-d9cb-469f-a165-70867728950e', 'old', 'h1');
    INSERT INTO tasks (id, title, body, state) VALUES ('VT-0001', 'kept', 'b', 'captured');)");
  migrate();
  // Added columns come last, so compare the columns by name.
  EXPECT_EQ(sortedLines(columns(false)), sortedLines(kColumns));
  EXPECT_EQ(constraints(), kConstraints);
  EXPECT_EQ(indexes(), kIndexes);
  EXPECT_EQ(db().scalar("SELECT name || ' ' || requires_wechat_binding || ' ' || (wechat_nickname IS NULL) || ' ' || "
                        "(wechat_avatar_url IS NULL) FROM devices"),
            "old false true true");
  EXPECT_EQ(db().scalar("SELECT title || ' ' || (creator IS NULL) || ' ' || (assignee IS NULL) FROM tasks"),
            "kept true true");
}

TEST_F(PostgresSchemaPgTest, AFailingStatementStopsTheRunWithTheServersError) {
  // A tasks table without the project column: statement 9 (its index) fails.
  db().exec("CREATE TABLE tasks (id TEXT PRIMARY KEY, title TEXT NOT NULL, state TEXT NOT NULL)");
  auto client = makeClient();
  try {
    runAsync(io_, PostgresSchema::migrate(*client));
    ADD_FAILURE() << "migrated";
  } catch (const platform::pg::ServerError& e) {
    EXPECT_EQ(e.sqlState(), platform::pg::sqlstate::undefinedColumn);
    EXPECT_STREQ(e.what(), "ERROR: column \"project\" does not exist (SQLSTATE 42703)");
  }
  // The session that held the migration lock was closed, not kept for the next caller, so the
  // lock is free for another process while this client lives on. (A bounded wait: with the lock
  // kept, this fails instead of hanging.)
  EXPECT_EQ(client->stats().open, 0u);
  EXPECT_NO_THROW(db().exec("SET statement_timeout = '30s'; SELECT pg_advisory_lock(" +
                            std::to_string(PostgresSchema::kMigrationLockKey) + ")"));
  // Statements 1 to 8 stay applied ...
  for (const char* applied : {"invitation_codes", "devices", "device_authorizations", "events", "task_links",
                              "confirmations", "idx_tasks_state"}) {
    EXPECT_TRUE(exists(applied)) << applied;
  }
  // ... and nothing after the failing one was sent.
  for (const char* unsent : {"idx_tasks_project", "idx_events_task_id", "idx_device_authorizations_invitation_code",
                             "projects", "users", "project_members"}) {
    EXPECT_FALSE(exists(unsent)) << unsent;
  }
  EXPECT_EQ(db().scalar("SELECT count(*) FROM pg_attribute WHERE attrelid = 'tasks'::regclass AND attname = 'creator'"),
            "0");
}

// A statement that must run while a reader holds its table waits for the lock a short while at a
// time (saying so each time, naming the table), so that the queries queued behind it get through
// in between, and the run completes once the reader has gone. Lock waits and index builds may
// outlast the sessions' statement time-out without failing the start; the session keeps its
// settings afterwards.
TEST_F(PostgresSchemaPgTest, AStatementWaitingForALockGivesWayAndRunsOnceTheReaderHasGone) {
  migrate();
  db().exec("ALTER TABLE tasks DROP COLUMN assignee");
  std::mutex mutex;
  std::vector<std::string> lines;
  platform::log::setSink([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  struct SinkReset {
    ~SinkReset() { platform::log::resetSink(); }
  } sinkReset;
  auto waitLines = [&] {
    std::lock_guard lock(mutex);
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("Database migration waits for a lock") != std::string::npos;
    });
  };
  platform::pg::Client client(io_.get_executor(), settingsFor(db()),
                              platform::pg::PoolOptions{.maxConnections = 1, .statementTimeout = 50ms});
  std::future<void> run; // goes after the reader, so that a run still waiting for it ends
  HeldLock reader(db(), "LOCK TABLE tasks IN ACCESS SHARE MODE");
  run = std::async(std::launch::async, [&] { runAsync(io_, PostgresSchema::migrate(client)); });
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (waitLines() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_GE(waitLines(), 2) << "the run did not report its waits";
  // Between its tries a query that the run's lock request would hold up gets through.
  EXPECT_EQ(db().scalar("SELECT count(*) FROM tasks"), "0");
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout);
  reader.release();
  EXPECT_NO_THROW(run.get());
  for (const std::string& line : lines) {
    if (line.find("Database migration waits for a lock") == std::string::npos) continue;
    EXPECT_NE(line.find("db.table=tasks"), std::string::npos) << line;
    EXPECT_NE(line.find("db.object=assignee"), std::string::npos) << line;
  }
  EXPECT_EQ(sortedLines(columns(false)), sortedLines(kColumns));
  EXPECT_EQ(runAsync(io_, client.query("SHOW statement_timeout")).front().get<std::string>(0), "50ms");
  EXPECT_EQ(runAsync(io_, client.query("SHOW lock_timeout")).front().get<std::string>(0), "0");
}

// Beside a long reader, a run on a migrated database takes no table lock: it neither waits nor
// holds up the reader's followers.
TEST_F(PostgresSchemaPgTest, ARunOnAMigratedDatabaseTakesNoTableLock) {
  migrate();
  auto client = makeClient();
  std::future<void> run; // goes after the readers, so that a run waiting for them ends
  HeldLock reader(db(), "LOCK TABLE tasks IN ACCESS SHARE MODE");
  HeldLock devicesReader(db(), "LOCK TABLE devices IN ACCESS SHARE MODE");
  run = std::async(std::launch::async, [&] { runAsync(io_, PostgresSchema::migrate(*client)); });
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready) << "the run waits for a table lock";
  EXPECT_NO_THROW(run.get());
  EXPECT_EQ(columns(true), kColumns);
}

// A run waits for one that holds the migration lock, for longer than the session's
// statement_timeout, does nothing meanwhile, and leaves neither the lock nor a changed setting on
// the session it gives back to the pool.
TEST_F(PostgresSchemaPgTest, ARunWaitsForTheLockPastTheStatementTimeoutAndReleasesIt) {
  const std::string key = std::to_string(PostgresSchema::kMigrationLockKey);
  PGconn* holder = PQconnectdb(db().url().c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  PQclear(PQexec(holder, ("SELECT pg_advisory_lock(" + key + ")").c_str()));

  auto client = makeClient(1500ms);
  auto pending = std::async(std::launch::async, [&] { runAsync(io_, PostgresSchema::migrate(*client)); });
  // The server's own clock says how long the run's lock wait has lasted.
  const std::string waitedPastTimeout =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock' "
      "AND wait_event = 'advisory' AND clock_timestamp() - query_start > interval '2 s'";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (db().scalar(waitedPastTimeout) != "1") {
    ASSERT_NE(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::ready) << "the run did not wait";
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the run is not waiting for the lock";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(migrationLocks(false), 1);
  EXPECT_FALSE(exists("invitation_codes"));

  PQclear(PQexec(holder, ("SELECT pg_advisory_unlock(" + key + ")").c_str()));
  pending.get();
  PQfinish(holder);
  EXPECT_EQ(columns(true), kColumns);
  EXPECT_EQ(migrationLocks(true) + migrationLocks(false), 0);
  EXPECT_EQ(client->stats().open, 1u);
  EXPECT_EQ(runAsync(io_, client->query("SHOW statement_timeout")).front().get<std::string>(0), "1500ms");
}

// Processes started together against an empty database all come up: without the lock, a
// CREATE ... IF NOT EXISTS racing its twin fails on the catalog's unique index.
TEST_F(PostgresSchemaPgTest, RunsStartedTogetherOnAnEmptyDatabaseAllSucceed) {
  constexpr int kRuns = 8;
  std::vector<std::unique_ptr<platform::pg::Client>> clients;
  std::vector<std::future<void>> runs;
  for (int i = 0; i < kRuns; ++i) clients.push_back(makeClient());
  for (auto& client : clients) {
    runs.push_back(boost::asio::co_spawn(io_, PostgresSchema::migrate(*client), boost::asio::use_future));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io_.run(); });
  for (auto& thread : threads) thread.join();
  for (auto& run : runs) {
    try {
      run.get();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
  EXPECT_EQ(columns(true), kColumns);
  EXPECT_EQ(constraints(), kConstraints);
  EXPECT_EQ(indexes(), kIndexes);
}

} // namespace
} // namespace vorantide::server
